// Encoding and decoding of the clipboard payload. Format data is copied in bulk (it may be
// tens of megabytes); every length is checked before anything is written or read.
#include "wire/ClipboardPayload.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "wire/ByteReader.h"

namespace tandrel::wire {

namespace {

constexpr std::size_t CountSize = 4;
constexpr std::size_t StandardHeader = 8;     // id, size
constexpr std::size_t RegisteredHeader = 16;  // id, name block size, zero, size
constexpr std::size_t NameTerminator = 4;
// Largest value a length or count field can carry, held in 64 bits so that sizes are compared
// before they are narrowed.
constexpr std::uint64_t MaxField = std::numeric_limits<std::uint32_t>::max();

bool IsRegistered(std::uint32_t id) { return id > LastUnregisteredClipboardId; }

// Stores the low 32 bits and returns the position after them. Neither this nor PutBytes checks for
// room; Encode compares the full size with the buffer before calling them.
std::uint8_t* PutU32(std::uint8_t* at, std::uint64_t value)
{
    for (int index = 0; index < 4; ++index) {
        at[index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
    return at + 4;
}

std::uint8_t* PutBytes(std::uint8_t* at, const void* bytes, std::size_t count)
{
    // An empty view or span may have a null data pointer, which memcpy does not accept even for a
    // count of zero.
    if (count != 0) {
        std::memcpy(at, bytes, count);
    }
    return at + count;
}

// One entry read at the reader's position; false on an overrun.
bool ReadEntry(ByteReader& reader, std::span<const std::uint8_t> packet, std::uint32_t id, ClipboardEntry& out)
{
    ClipboardEntry entry;
    entry.Id = id;
    if (IsRegistered(id)) {
        std::uint32_t nameBlock = 0;
        // The block length includes the four zero bytes after the name, so even an empty name
        // needs 4.
        if (!reader.ReadU32(nameBlock) || nameBlock < NameTerminator) {
            return false;
        }
        // The start is noted before Skip, which does the bounds check; after that the block can be
        // addressed in the packet. This only works when the reader was built over this same
        // packet.
        const std::size_t blockStart = reader.Position();
        if (!reader.Skip(nameBlock)) {
            return false;
        }
        const auto* block = reinterpret_cast<const char*>(packet.data() + blockStart);
        // A block of 7 holding "abc" and four zeros gives a length of 3. A block without a zero
        // byte is taken whole, since find then returns its end.
        const std::size_t nameLength = std::find(block, block + nameBlock, '\0') - block;
        entry.Name = std::string_view(block, nameLength);
    }
    std::uint32_t size = 0;
    if (!reader.ReadU32(size)) {
        return false;
    }
    const std::size_t dataStart = reader.Position();
    if (!reader.Skip(size)) {
        return false;
    }
    entry.Data = packet.subspan(dataStart, size);
    out = entry;
    return true;
}

} // namespace

bool ClipboardEntry::operator==(const ClipboardEntry& other) const
{
    // Names and data are compared by content, so entries that borrow from different buffers can be
    // equal.
    return Id == other.Id && Name == other.Name && std::ranges::equal(Data, other.Data);
}

bool EndsClipboardParse(std::uint32_t id)
{
    return id == 0 || id == 15 || (id >= 512 && id <= LastUnregisteredClipboardId);
}

std::optional<std::size_t> EncodedSize(const ClipboardPayload& payload)
{
    // The number of entries also travels in 32 bits.
    if (payload.Entries.size() > MaxField) {
        return std::nullopt;
    }
    // Summed in 64 bits so that, where size_t is narrower, a total too large for it is caught at
    // the end and not wrapped.
    std::uint64_t total = CountSize;
    for (const ClipboardEntry& entry : payload.Entries) {
        if (entry.Data.size() > MaxField) {
            return std::nullopt;
        }
        if (IsRegistered(entry.Id)) {
            // The field holds the name length plus 4, so the longest name is 4 below the field's
            // maximum.
            if (entry.Name.size() > MaxField - NameTerminator) {
                return std::nullopt;
            }
            // A 3-byte name with 5 bytes of data takes 16 + 3 + 5 = 24 bytes.
            total += RegisteredHeader + entry.Name.size() + entry.Data.size();
        } else {
            total += StandardHeader + entry.Data.size();
        }
    }
    if (total > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(total);
}

std::optional<std::size_t> Encode(const ClipboardPayload& payload, std::span<std::uint8_t> buffer)
{
    // All refusals happen here, before the first byte is stored, which is what keeps the buffer
    // untouched on failure.
    const std::optional<std::size_t> size = EncodedSize(payload);
    if (!size || *size > buffer.size()) {
        return std::nullopt;
    }
    std::uint8_t* at = PutU32(buffer.data(), payload.Entries.size());
    for (const ClipboardEntry& entry : payload.Entries) {
        at = PutU32(at, entry.Id);
        if (IsRegistered(entry.Id)) {
            at = PutU32(at, entry.Name.size() + NameTerminator);
            at = PutBytes(at, entry.Name.data(), entry.Name.size());
            at = PutU32(at, 0);
        }
        at = PutU32(at, entry.Data.size());
        at = PutBytes(at, entry.Data.data(), entry.Data.size());
    }
    return size;
}

std::vector<std::uint8_t> Encode(const ClipboardPayload& payload)
{
    // When the size cannot be computed the vector is empty, and the call below refuses again. An
    // empty result therefore means failure, as even a payload without entries encodes to its 4
    // count bytes.
    std::vector<std::uint8_t> bytes(EncodedSize(payload).value_or(0));
    if (!Encode(payload, bytes)) {
        bytes.clear();
    }
    return bytes;
}

bool EncodeRange(const ClipboardPayload& payload, std::size_t offset, std::span<std::uint8_t> out)
{
    const std::optional<std::size_t> size = EncodedSize(payload);
    if (!size || offset > *size || out.size() > *size - offset) {
        return false;
    }
    // The encoding as a run of pieces, each copied where it overlaps the range asked for.
    std::size_t position = 0;
    const std::size_t end = offset + out.size();
    auto put = [&](const void* bytes, std::size_t count) {
        const std::size_t from = std::max(position, offset);
        const std::size_t to = std::min(position + count, end);
        if (from < to) {
            std::memcpy(out.data() + (from - offset), static_cast<const std::uint8_t*>(bytes) + (from - position),
                        to - from);
        }
        position += count;
    };
    auto putU32 = [&](std::uint64_t value) {
        std::uint8_t bytes[4];
        PutU32(bytes, value);
        put(bytes, sizeof bytes);
    };
    putU32(payload.Entries.size());
    for (const ClipboardEntry& entry : payload.Entries) {
        if (position >= end) {
            break;
        }
        putU32(entry.Id);
        if (IsRegistered(entry.Id)) {
            putU32(entry.Name.size() + NameTerminator);
            put(entry.Name.data(), entry.Name.size());
            putU32(0);
        }
        putU32(entry.Data.size());
        put(entry.Data.data(), entry.Data.size());
    }
    return true;
}

bool Decode(std::span<const std::uint8_t> packet, ClipboardPayload& out)
{
    ByteReader reader(packet);
    std::uint32_t count = 0;
    if (!reader.ReadU32(count)) {
        return false;
    }
    ClipboardPayload payload;
    // Every entry takes at least 8 bytes, so the count cannot make this reserve more than
    // the packet could hold.
    payload.Entries.reserve(std::min<std::size_t>(count, reader.Remaining() / StandardHeader));
    for (std::uint32_t index = 0; index < count; ++index) {
        std::uint32_t id = 0;
        if (!reader.ReadU32(id)) {
            return false;
        }
        // The id is tested before ReadEntry because these ids give no length to read. Leaving the
        // loop this way still counts as success.
        if (EndsClipboardParse(id)) {
            break;
        }
        // The entry is filled in place inside the local payload, so a half-read list is dropped on
        // failure and never reaches out.
        if (!ReadEntry(reader, packet, id, payload.Entries.emplace_back())) {
            return false;
        }
    }
    out = std::move(payload);
    return true;
}

} // namespace tandrel::wire
