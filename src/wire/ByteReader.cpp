// Bounds-checked little-endian reads, assembled byte by byte so that no buffer is ever
// reinterpreted as a wider type.
#include "wire/ByteReader.h"

#include <algorithm>

namespace tandrel::wire {

ByteReader::ByteReader(std::span<const std::uint8_t> bytes) : bytes(bytes) {}

template <typename Unsigned>
bool ByteReader::ReadLittleEndian(Unsigned& out)
{
    if (Remaining() < sizeof(Unsigned)) {
        return false;
    }
    Unsigned value = 0;
    for (std::size_t index = 0; index < sizeof(Unsigned); ++index) {
        value |= static_cast<Unsigned>(static_cast<Unsigned>(bytes[position + index]) << (8 * index));
    }
    position += sizeof(Unsigned);
    out = value;
    return true;
}

bool ByteReader::ReadU8(std::uint8_t& out) { return ReadLittleEndian(out); }
bool ByteReader::ReadU16(std::uint16_t& out) { return ReadLittleEndian(out); }
bool ByteReader::ReadU32(std::uint32_t& out) { return ReadLittleEndian(out); }
bool ByteReader::ReadU64(std::uint64_t& out) { return ReadLittleEndian(out); }

// Signed fields travel as two's complement; the conversion from the unsigned pattern is exact.
bool ByteReader::ReadI32(std::int32_t& out)
{
    std::uint32_t pattern = 0;
    if (!ReadLittleEndian(pattern)) {
        return false;
    }
    out = static_cast<std::int32_t>(pattern);
    return true;
}

bool ByteReader::ReadI64(std::int64_t& out)
{
    std::uint64_t pattern = 0;
    if (!ReadLittleEndian(pattern)) {
        return false;
    }
    out = static_cast<std::int64_t>(pattern);
    return true;
}

bool ByteReader::ReadBytes(std::span<std::uint8_t> out)
{
    if (Remaining() < out.size()) {
        return false;
    }
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), out.size(), out.begin());
    position += out.size();
    return true;
}

bool ByteReader::Skip(std::size_t count)
{
    // Compared against what remains, never added to the position first, so a huge count
    // cannot wrap around.
    if (Remaining() < count) {
        return false;
    }
    position += count;
    return true;
}

} // namespace tandrel::wire
