// The record on the pointer channel: one computer tells the other that it has given its
// input away or taken it back, and at what height the pointer crossed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::wire {

// A Y that gives no height: the receiver leaves the pointer where it is.
inline constexpr std::int32_t NoHeight = -9999;

// Layout, 8 bytes, little-endian:
//   offset  size  field
//        0     1  HandOver     uint8, 1: the sender has just given its input away; 0: taken it back
//        1     1  Reserved1    uint8, 0
//        2     1  ClipFollows  uint8, the sender's clipboard-sharing setting at the switch
//        3     1  Reserved3    uint8, 0
//        4     4  Y            int32, the pointer's height scaled to 0..65535 over the sender's
//                              desktop height, or NoHeight
struct PointerRecord {
    static constexpr std::size_t Size = 8;

    std::uint8_t HandOver = 0;
    std::uint8_t Reserved1 = 0;
    std::uint8_t ClipFollows = 0;
    std::uint8_t Reserved3 = 0;
    std::int32_t Y = 0;

    bool operator==(const PointerRecord&) const = default;
};

std::array<std::uint8_t, PointerRecord::Size> Encode(const PointerRecord& record);
// False, with out untouched, when the packet is shorter than Size; bytes past Size are ignored.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> packet, PointerRecord& out);

} // namespace tandrel::wire
