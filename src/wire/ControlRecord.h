// The record on the control channel that keeps the options both computers share in step:
// one command with its argument per change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::wire {

// Values of ControlRecord::Command. Code 3 and codes from 13 up are not used; a receiver
// ignores them.
inline constexpr std::int32_t SetSide = 1;            // Flag: 0 now on the server's left, 1 on its right
inline constexpr std::int32_t SetBorder = 2;          // Value: edge-band percentage
inline constexpr std::int32_t SetClipLimit = 4;       // Value: clipboard limit in MB
inline constexpr std::int32_t SetShareMouse = 5;      // Flag: check state
inline constexpr std::int32_t SetShareKeyboard = 6;   // Flag: check state
inline constexpr std::int32_t SetShareClipboard = 7;  // Flag: check state
inline constexpr std::int32_t SetShareWindows = 8;    // Flag: check state
inline constexpr std::int32_t SetGreyOut = 9;         // Value: grey-out amount
inline constexpr std::int32_t SetOverwrite = 10;      // Value: overwrite choice 0 to 3
inline constexpr std::int32_t SetCustomClip = 11;     // Flag: check state
inline constexpr std::int32_t SetScreenMetric = 12;   // Value: the sender's screen metric

// Codes from 256 up are extensions between two Tandrels, sent only to a peer that announced
// the capability they belong to (wire/PeerExtension.h); any other receiver ignores them.
// The sender's clipboard was too big to send (CapabilityLargeClipboard). Value: its size in
// bytes as a uint32, 0xFFFFFFFF for that or more; Flag: 1 when the size is only a lower
// bound (reading stopped there).
inline constexpr std::int32_t ClipboardTooBig = 256;

// Layout, 12 bytes, little-endian:
//   offset  size  field
//        0     4  Command     int32, one of the codes above
//        4     4  Value       int32, numeric argument; 0 when the command has none
//        8     1  Flag        uint8, boolean or side argument; 0 when the command has none
//        9     1  Reserved9   uint8, 0
//       10     1  Reserved10  uint8, 1 in the SetSide a client sends when its user puts it on
//                             the left, else 0
//       11     1  Reserved11  uint8, 0
// Receivers act on Command, Value and Flag only.
struct ControlRecord {
    static constexpr std::size_t Size = 12;

    std::int32_t Command = 0;
    std::int32_t Value = 0;
    std::uint8_t Flag = 0;
    std::uint8_t Reserved9 = 0;
    std::uint8_t Reserved10 = 0;
    std::uint8_t Reserved11 = 0;

    bool operator==(const ControlRecord&) const = default;
};

std::array<std::uint8_t, ControlRecord::Size> Encode(const ControlRecord& record);
// False, with out untouched, when the packet is shorter than Size; bytes past Size are ignored.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> packet, ControlRecord& out);

} // namespace tandrel::wire
