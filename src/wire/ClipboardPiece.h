// A clipboard payload larger than one message, sent in pieces: between two Tandrels that
// both announced CapabilityLargeClipboard only, each piece one message on the clipboard
// channel, in order. A peer that did not announce it is never sent one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::wire {

// Layout, little-endian:
//   offset  size  field
//        0     4  zero    uint32 0, where a payload has its count of entries (at least 1):
//                         a piece is never taken for a payload
//        4     4  kind    uint32 ClipboardPieceKind
//        8     4  Total   uint32, bytes of the whole payload
//       12     4  Offset  uint32, where this piece's bytes lie in the payload
//       16     -  Bytes   the payload's bytes from Offset on, at least one, to the message's end
// The pieces of one payload come one after the other, from offset 0 on; a piece at offset 0
// starts a new payload.
inline constexpr std::uint32_t ClipboardPieceKind = 1;

struct ClipboardPiece {
    static constexpr std::size_t HeaderSize = 16;

    std::uint32_t Total = 0;
    std::uint32_t Offset = 0;
    std::span<const std::uint8_t> Bytes;  // borrowed from the message

    bool operator==(const ClipboardPiece& other) const;
};

// Whether a clipboard message from a Tandrel is a piece rather than a payload: its first
// word is 0, which no payload has.
bool IsClipboardPiece(std::span<const std::uint8_t> message);
// Writes the header of a piece at the start of `message`, whose bytes after it are the
// piece's; false when `message` cannot hold the header.
[[nodiscard]] bool EncodePieceHeader(std::uint32_t total, std::uint32_t offset, std::span<std::uint8_t> message);
// False, with out untouched, when the message is not a piece: shorter than its header,
// another kind, no bytes, or bytes that run past Total.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> message, ClipboardPiece& out);

} // namespace tandrel::wire
