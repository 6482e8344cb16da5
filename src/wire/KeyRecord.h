// The record on the key channel: one captured key event, in the terms of the injecting
// side's key-event call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::wire {

// Bits of KeyRecord::KeyFlags.
inline constexpr std::uint32_t KeyEventExtendedKey = 0x1;
inline constexpr std::uint32_t KeyEventKeyUp = 0x2;

// Layout, 8 bytes, little-endian:
//   offset  size  field
//        0     1  VirtualKey  uint8, virtual-key code
//        1     1  ScanCode    uint8, make code
//        2     2  Reserved    uint16, 0
//        4     4  KeyFlags    uint32, KeyEventKeyUp and KeyEventExtendedKey
struct KeyRecord {
    static constexpr std::size_t Size = 8;

    std::uint8_t VirtualKey = 0;
    std::uint8_t ScanCode = 0;
    std::uint16_t Reserved = 0;
    std::uint32_t KeyFlags = 0;

    bool operator==(const KeyRecord&) const = default;
};

std::array<std::uint8_t, KeyRecord::Size> Encode(const KeyRecord& record);
// False, with out untouched, when the packet is shorter than Size; bytes past Size are ignored.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> packet, KeyRecord& out);

} // namespace tandrel::wire
