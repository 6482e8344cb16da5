// Encoding and decoding of the pointer record.
#include "wire/PointerRecord.h"

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

#include <cassert>

namespace tandrel::wire {

// Converts a pointer hand-over to and from 8 bytes, four single bytes and then the height. Both
// functions carry the reserved bytes as they stand, which keeps Y at offset 4 and lets a decoded
// record equal the encoded one.
std::array<std::uint8_t, PointerRecord::Size> Encode(const PointerRecord& record)
{
    std::array<std::uint8_t, PointerRecord::Size> bytes{};
    ByteWriter writer(bytes);
    writer.WriteU8(record.HandOver);
    writer.WriteU8(record.Reserved1);
    writer.WriteU8(record.ClipFollows);
    writer.WriteU8(record.Reserved3);
    writer.WriteI32(record.Y);
    assert(writer.Ok() && writer.Written() == PointerRecord::Size);
    return bytes;
}

bool Decode(std::span<const std::uint8_t> packet, PointerRecord& out)
{
    ByteReader reader(packet);
    PointerRecord record;
    const bool complete = reader.ReadU8(record.HandOver) && reader.ReadU8(record.Reserved1) &&
                          reader.ReadU8(record.ClipFollows) && reader.ReadU8(record.Reserved3) &&
                          reader.ReadI32(record.Y);
    if (!complete) {
        return false;
    }
    // Copied only once every read has succeeded, so a packet cut short after HandOver cannot leave
    // the caller with a half-filled record.
    out = record;
    return true;
}

} // namespace tandrel::wire
