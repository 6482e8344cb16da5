// Encoding and decoding of the control record.
#include "wire/ControlRecord.h"

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

#include <cassert>

namespace tandrel::wire {

std::array<std::uint8_t, ControlRecord::Size> Encode(const ControlRecord& record)
{
    std::array<std::uint8_t, ControlRecord::Size> bytes{};
    // The array converts to a fixed span, so the writer cannot go past its 12 bytes.
    ByteWriter writer(bytes);
    writer.WriteI32(record.Command);
    writer.WriteI32(record.Value);
    writer.WriteU8(record.Flag);
    writer.WriteU8(record.Reserved9);
    writer.WriteU8(record.Reserved10);
    writer.WriteU8(record.Reserved11);
    // Two 4-byte and four 1-byte fields add up to 12. A field added to the record without changing
    // Size trips this in builds that keep assertions.
    assert(writer.Ok() && writer.Written() == ControlRecord::Size);
    return bytes;
}

bool Decode(std::span<const std::uint8_t> packet, ControlRecord& out)
{
    ByteReader reader(packet);
    ControlRecord record;
    // The && chain reads the fields in wire order and stops at the first that does not fit.
    // Reserved bytes are kept as received, not checked.
    const bool complete = reader.ReadI32(record.Command) && reader.ReadI32(record.Value) &&
                          reader.ReadU8(record.Flag) && reader.ReadU8(record.Reserved9) &&
                          reader.ReadU8(record.Reserved10) && reader.ReadU8(record.Reserved11);
    if (!complete) {
        return false;
    }
    out = record;
    return true;
}

} // namespace tandrel::wire
