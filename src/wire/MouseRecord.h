// The record on the mouse channel: one captured mouse event, in the terms of the injecting
// side's mouse-event call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::wire {

// Bits of MouseRecord::MouseFlags.
inline constexpr std::uint32_t MouseEventMove = 0x0001;
inline constexpr std::uint32_t MouseEventLeftDown = 0x0002;
inline constexpr std::uint32_t MouseEventLeftUp = 0x0004;
inline constexpr std::uint32_t MouseEventRightDown = 0x0008;
inline constexpr std::uint32_t MouseEventRightUp = 0x0010;
inline constexpr std::uint32_t MouseEventMiddleDown = 0x0020;
inline constexpr std::uint32_t MouseEventMiddleUp = 0x0040;
inline constexpr std::uint32_t MouseEventXDown = 0x0080;  // MouseData: 1 first X button, 2 second
inline constexpr std::uint32_t MouseEventXUp = 0x0100;    // MouseData: 1 first X button, 2 second
inline constexpr std::uint32_t MouseEventWheel = 0x0800;  // MouseData: signed wheel delta
inline constexpr std::uint32_t MouseEventHWheel = 0x1000; // MouseData: signed wheel delta
inline constexpr std::uint32_t MouseEventVirtualDesk = 0x4000;
inline constexpr std::uint32_t MouseEventAbsolute = 0x8000; // DX, DY in 0..65535 of the desktop

// X button numbers carried in MouseData with MouseEventXDown and MouseEventXUp.
inline constexpr std::int32_t MouseXButton1 = 1;
inline constexpr std::int32_t MouseXButton2 = 2;

// Layout, 16 bytes, little-endian:
//   offset  size  field
//        0     4  MouseFlags  uint32, the MouseEvent bits above
//        4     4  DX          int32, relative movement, or 0
//        8     4  DY          int32, relative movement, or 0
//       12     4  MouseData   int32, wheel delta or X button number, else 0
// A record whose MouseFlags is exactly MouseEventMove travels unsequenced; every other one
// reliably.
struct MouseRecord {
    static constexpr std::size_t Size = 16;

    std::uint32_t MouseFlags = 0;
    std::int32_t DX = 0;
    std::int32_t DY = 0;
    std::int32_t MouseData = 0;

    bool operator==(const MouseRecord&) const = default;
};

std::array<std::uint8_t, MouseRecord::Size> Encode(const MouseRecord& record);
// False, with out untouched, when the packet is shorter than Size; bytes past Size are ignored.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> packet, MouseRecord& out);

} // namespace tandrel::wire
