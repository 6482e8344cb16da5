// Encoding and decoding of the mouse record.
#include "wire/MouseRecord.h"

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

#include <cassert>

namespace tandrel::wire {

// Converts a mouse event to and from four 32-bit fields. Call order alone sets each offset, so
// reordering one function means reordering the other.
std::array<std::uint8_t, MouseRecord::Size> Encode(const MouseRecord& record)
{
    std::array<std::uint8_t, MouseRecord::Size> bytes{};
    ByteWriter writer(bytes);
    writer.WriteU32(record.MouseFlags);
    writer.WriteI32(record.DX);
    writer.WriteI32(record.DY);
    writer.WriteI32(record.MouseData);
    assert(writer.Ok() && writer.Written() == MouseRecord::Size);
    return bytes;
}

bool Decode(std::span<const std::uint8_t> packet, MouseRecord& out)
{
    ByteReader reader(packet);
    MouseRecord record;
    // The chain stops at the first read that fails: a 10-byte packet ends inside DY, at bytes 8 to
    // 11, so MouseData is never tried.
    const bool complete = reader.ReadU32(record.MouseFlags) && reader.ReadI32(record.DX) &&
                          reader.ReadI32(record.DY) && reader.ReadI32(record.MouseData);
    if (!complete) {
        return false;
    }
    out = record;
    return true;
}

} // namespace tandrel::wire
