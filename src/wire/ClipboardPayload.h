// The payload of a clipboard packet: every shared format of one clipboard, in one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel::wire {

// Layout, little-endian:
//   offset  size  field
//        0     4  count   uint32, number of entries that follow
//        4     -  entries one after the other, each in one of two forms:
//
// A standard format (id 1 to 511):
//        0     4  id      uint32, the format's number
//        4     4  size    uint32, data bytes
//        8  size  data    the format's data (id 13: UTF-16LE text with its terminating zero)
//
// A registered format (id above 1023; the number only marks the form, since computers
// number registered names differently):
//        0     4  id          uint32, the sender's number for the name
//        4     4  nameBlock   uint32, name length + 4
//        8     n  name        8-bit text, no terminator
//      8+n     4  zero        four zero bytes
//     12+n     4  size        uint32, data bytes
//     16+n  size  data
//
// No entry has id 0, 15 or 512 to 1023: such an entry has no defined length.
struct ClipboardEntry {
    std::uint32_t Id = 0;
    std::string_view Name;               // registered formats only
    std::span<const std::uint8_t> Data;  // borrowed

    bool operator==(const ClipboardEntry& other) const;
};

// An entry id that a decoder cannot step over; the parse ends there.
bool EndsClipboardParse(std::uint32_t id);
// Ids above this take the registered form.
inline constexpr std::uint32_t LastUnregisteredClipboardId = 1023;

struct ClipboardPayload {
    std::vector<ClipboardEntry> Entries;
};

// Bytes the payload takes; nullopt when a name or a format's data is too long for its
// 32-bit length field.
std::optional<std::size_t> EncodedSize(const ClipboardPayload& payload);
// Writes the payload at the start of `buffer`; the length written, or nullopt when the
// payload cannot be encoded or does not fit (nothing is written then).
std::optional<std::size_t> Encode(const ClipboardPayload& payload, std::span<std::uint8_t> buffer);
std::vector<std::uint8_t> Encode(const ClipboardPayload& payload);
// Writes the bytes [offset, offset + out.size()) of the payload's encoding into `out`, for a
// payload sent in pieces; false (nothing written) when the payload cannot be encoded or the
// range runs past its end.
[[nodiscard]] bool EncodeRange(const ClipboardPayload& payload, std::size_t offset, std::span<std::uint8_t> out);

// Reads a payload whose entries then borrow from `packet`. Every length is checked against
// the packet: a payload whose entries run past its end, or fewer entries than its count,
// or a name block shorter than 4 bytes, is refused whole (false, out untouched). An entry
// id that ends the parse (EndsClipboardParse) keeps the entries before it and ignores the
// rest, as does the end of `count` entries; bytes after either are ignored. A name is the
// text of its block up to the block's first zero byte.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> packet, ClipboardPayload& out);

} // namespace tandrel::wire
