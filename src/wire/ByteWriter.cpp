// Little-endian writes, laid out byte by byte.
#include "wire/ByteWriter.h"

namespace tandrel::wire {

// A non-null sink is what puts the writer in append mode; the count still starts at 0, so bytes
// already in the vector are not part of Written().
ByteWriter::ByteWriter(std::vector<std::uint8_t>& sink) : sink(&sink) {}

ByteWriter::ByteWriter(std::span<std::uint8_t> fixed) : fixed(fixed) {}

// Decides for a whole value before its first byte is put. With 10 of 12 bytes written, a 4-byte
// value clears ok, and a 1-byte value after it is refused too although it would fit.
bool ByteWriter::Reserve(std::size_t count)
{
    if (ok && sink == nullptr && fixed.size() - written < count) {
        ok = false;
    }
    return ok;
}

// Does no bounds check of its own: in a fixed span, Reserve must have accepted the byte first.
void ByteWriter::Put(std::uint8_t byte)
{
    if (sink != nullptr) {
        sink->push_back(byte);
    } else {
        fixed[written] = byte;
    }
    ++written;
}

void ByteWriter::WriteLittleEndian(std::uint64_t value, std::size_t width)
{
    if (!Reserve(width)) {
        return;
    }
    for (std::size_t index = 0; index < width; ++index) {
        Put(static_cast<std::uint8_t>(value >> (8 * index)));
    }
}

void ByteWriter::WriteU8(std::uint8_t value) { WriteLittleEndian(value, 1); }
void ByteWriter::WriteU16(std::uint16_t value) { WriteLittleEndian(value, 2); }
void ByteWriter::WriteU32(std::uint32_t value) { WriteLittleEndian(value, 4); }
void ByteWriter::WriteI32(std::int32_t value) { WriteLittleEndian(static_cast<std::uint32_t>(value), 4); }
void ByteWriter::WriteU64(std::uint64_t value) { WriteLittleEndian(value, 8); }
void ByteWriter::WriteI64(std::int64_t value) { WriteLittleEndian(static_cast<std::uint64_t>(value), 8); }

void ByteWriter::WriteBytes(std::span<const std::uint8_t> bytes)
{
    if (!Reserve(bytes.size())) {
        return;
    }
    if (sink != nullptr) {
        sink->insert(sink->end(), bytes.begin(), bytes.end());
        // Put is bypassed for the bulk insert, so the count is advanced here.
        written += bytes.size();
        return;
    }
    for (std::uint8_t byte : bytes) {
        Put(byte);
    }
}

} // namespace tandrel::wire
