// Drives a ByteReader with a script taken from the input and checks every answer against a
// plain model of the bytes: a read succeeds exactly when it fits, yields the little-endian
// value at the cursor and moves the cursor by its width; a refused one changes nothing.
#include "wire/ByteReader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

using tandrel::wire::ByteReader;

namespace {

void Require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The model's value, assembled most significant byte first: the other way round from the reader.
template <typename Value>
Value ValueAt(const std::vector<std::uint8_t>& bytes, std::size_t position)
{
    std::uint64_t pattern = 0;
    for (std::size_t index = sizeof(Value); index-- > 0;) {
        pattern = (pattern << 8) | bytes[position + index];
    }
    return static_cast<Value>(static_cast<std::make_unsigned_t<Value>>(pattern));
}

template <typename Value>
void CheckRead(ByteReader& reader, bool (ByteReader::*read)(Value&), const std::vector<std::uint8_t>& bytes,
               std::size_t& position)
{
    const Value sentinel = static_cast<Value>(0x5A5A5A5A5A5A5A5Aull);
    Value value = sentinel;
    const bool fits = bytes.size() - position >= sizeof(Value);
    Require((reader.*read)(value) == fits);
    if (fits) {
        Require(value == ValueAt<Value>(bytes, position));
        position += sizeof(Value);
    } else {
        Require(value == sentinel);
    }
}

void CheckReadBytes(ByteReader& reader, std::size_t count, const std::vector<std::uint8_t>& bytes,
                    std::size_t& position)
{
    std::array<std::uint8_t, 32> buffer{};
    buffer.fill(0xA5);
    const std::span<std::uint8_t> out(buffer.data(), count);
    const bool fits = bytes.size() - position >= count;
    Require(reader.ReadBytes(out) == fits);
    if (fits) {
        Require(count == 0 || std::memcmp(buffer.data(), bytes.data() + position, count) == 0);
        position += count;
    } else {
        Require(std::all_of(out.begin(), out.end(), [](std::uint8_t byte) { return byte == 0xA5; }));
    }
}

void CheckSkip(ByteReader& reader, std::size_t count, const std::vector<std::uint8_t>& bytes, std::size_t& position)
{
    const bool fits = bytes.size() - position >= count;
    Require(reader.Skip(count) == fits);
    if (fits) {
        position += count;
    }
}

} // namespace

// Input: one byte giving the script's length, the script (one step per byte), then the bytes read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t scriptLength = std::min<std::size_t>(data[0], size - 1);
    const std::uint8_t* script = data + 1;
    // A heap copy of exactly the readable bytes, so that any read past them is caught.
    const std::vector<std::uint8_t> bytes(script + scriptLength, data + size);

    ByteReader reader(bytes);
    std::size_t position = 0;
    for (std::size_t step = 0; step < scriptLength; ++step) {
        const std::uint8_t operation = script[step];
        const std::size_t count = operation >> 3;
        switch (operation & 7) {
        case 0: CheckRead(reader, &ByteReader::ReadU8, bytes, position); break;
        case 1: CheckRead(reader, &ByteReader::ReadU16, bytes, position); break;
        case 2: CheckRead(reader, &ByteReader::ReadU32, bytes, position); break;
        case 3: CheckRead(reader, &ByteReader::ReadI32, bytes, position); break;
        case 4: CheckRead(reader, &ByteReader::ReadU64, bytes, position); break;
        case 5: CheckRead(reader, &ByteReader::ReadI64, bytes, position); break;
        case 6: CheckReadBytes(reader, count, bytes, position); break;
        default:
            // The top bit asks for a count near the largest there is, which must not wrap.
            CheckSkip(reader, (operation & 0x80) ? std::numeric_limits<std::size_t>::max() - (count & 0x0F) : count,
                      bytes, position);
            break;
        }
        Require(reader.Position() == position);
        Require(reader.Remaining() == bytes.size() - position);
    }
    return 0;
}
