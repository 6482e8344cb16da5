// Writes little-endian values, either appended to a growing buffer or into a fixed one
// such as the std::array that a record encodes into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tandrel::wire {

// Borrows its destination; the caller keeps it alive while the writer is used.
// Appending to a vector always succeeds. Writing into a fixed span refuses any value that
// does not fit whole: nothing of it is written, Ok() turns false and stays false, and every
// later write is refused too, so a failed encoding never leaves a record with a hole in it.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& sink);
    explicit ByteWriter(std::span<std::uint8_t> fixed);

    void WriteU8(std::uint8_t value);
    void WriteU16(std::uint16_t value);
    void WriteU32(std::uint32_t value);
    void WriteI32(std::int32_t value);
    void WriteU64(std::uint64_t value);
    void WriteI64(std::int64_t value);
    void WriteBytes(std::span<const std::uint8_t> bytes);

    // False once a write into a fixed span was refused.
    bool Ok() const { return ok; }
    // Bytes this writer has written (appended, in the vector case).
    std::size_t Written() const { return written; }

private:
    bool Reserve(std::size_t count);
    void WriteLittleEndian(std::uint64_t value, std::size_t width);
    void Put(std::uint8_t byte);

    std::vector<std::uint8_t>* sink = nullptr;
    std::span<std::uint8_t> fixed;
    std::size_t written = 0;
    bool ok = true;
};

} // namespace tandrel::wire
