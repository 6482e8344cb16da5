// Reads little-endian values out of bytes that came from the peer, checking every read
// against the bytes that are really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::wire {

// A cursor over borrowed bytes; the caller keeps them alive while the reader is used.
// A read that does not fit in what remains returns false, leaves its output untouched and
// does not move the cursor, so a caller can stop at the first refusal with nothing half read.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes);

    [[nodiscard]] bool ReadU8(std::uint8_t& out);
    [[nodiscard]] bool ReadU16(std::uint16_t& out);
    [[nodiscard]] bool ReadU32(std::uint32_t& out);
    [[nodiscard]] bool ReadI32(std::int32_t& out);
    [[nodiscard]] bool ReadU64(std::uint64_t& out);
    [[nodiscard]] bool ReadI64(std::int64_t& out);
    // Fills all of out, or nothing.
    [[nodiscard]] bool ReadBytes(std::span<std::uint8_t> out);
    [[nodiscard]] bool Skip(std::size_t count);

    std::size_t Position() const { return position; }
    std::size_t Remaining() const { return bytes.size() - position; }

private:
    template <typename Unsigned>
    bool ReadLittleEndian(Unsigned& out);

    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

} // namespace tandrel::wire
