// Encoding and decoding of the key record.
#include "wire/KeyRecord.h"

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

#include <cassert>

namespace tandrel::wire {

// Carries a key event to its 8 wire bytes and back. The bytes hold no field tags, so Encode and
// Decode must name the fields in the same order and widths.
std::array<std::uint8_t, KeyRecord::Size> Encode(const KeyRecord& record)
{
    std::array<std::uint8_t, KeyRecord::Size> bytes{};
    ByteWriter writer(bytes);
    writer.WriteU8(record.VirtualKey);
    writer.WriteU8(record.ScanCode);
    writer.WriteU16(record.Reserved);
    writer.WriteU32(record.KeyFlags);
    // The widths written add up to 1 + 1 + 2 + 4 = 8; a build with NDEBUG drops this check.
    assert(writer.Ok() && writer.Written() == KeyRecord::Size);
    return bytes;
}

bool Decode(std::span<const std::uint8_t> packet, KeyRecord& out)
{
    ByteReader reader(packet);
    KeyRecord record;
    const bool complete = reader.ReadU8(record.VirtualKey) && reader.ReadU8(record.ScanCode) &&
                          reader.ReadU16(record.Reserved) && reader.ReadU32(record.KeyFlags);
    if (!complete) {
        return false;
    }
    out = record;
    return true;
}

} // namespace tandrel::wire
