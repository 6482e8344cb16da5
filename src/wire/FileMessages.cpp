// Encoding and decoding of the file transfer messages. Decoders borrow the paths and the
// file data from the message; every length is compared with what is really there before
// it is used, so a hostile length can neither read past the message nor allocate much.
#include "wire/FileMessages.h"

#include <algorithm>
#include <limits>

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

namespace tandrel::wire {

namespace {

// Four zero bytes follow a path and are counted in its length field.
constexpr std::size_t PathTerminator = 4;
constexpr std::uint64_t MaxField = std::numeric_limits<std::uint32_t>::max();

// A ByteReader that can also lend a stretch of the message.
class Cursor {
public:
    // The reader runs over the same span that Borrow cuts from, so its positions are valid offsets
    // into message.
    explicit Cursor(std::span<const std::uint8_t> message) : message(message), reader(message) {}

    // Consumes the four kind bytes even when they do not match, so a caller has to give up on
    // false and not try another kind with the same cursor.
    bool Kind(FileKind expected)
    {
        std::uint32_t kind = 0;
        return reader.ReadU32(kind) && kind == static_cast<std::uint32_t>(expected);
    }
    bool U32(std::uint32_t& out) { return reader.ReadU32(out); }
    bool I32(std::int32_t& out) { return reader.ReadI32(out); }
    bool I64(std::int64_t& out) { return reader.ReadI64(out); }

    // Skip makes the bounds check that subspan does not make, so it has to come first. The lent
    // bytes stay part of the message and live only as long as it does.
    bool Borrow(std::size_t count, std::span<const std::uint8_t>& out)
    {
        const std::size_t start = reader.Position();
        if (!reader.Skip(count)) {
            return false;
        }
        out = message.subspan(start, count);
        return true;
    }

    // A path field; the path is its bytes up to the first zero.
    bool Path(std::string_view& out)
    {
        std::uint32_t length = 0;
        std::span<const std::uint8_t> field;
        if (!U32(length) || !Borrow(length, field)) {
            return false;
        }
        // The path "a/b" arrives with length 7, three characters and four zeros, and is cut to 3.
        // The zeros are not required: a field without any is taken whole, and a length of 0 gives
        // an empty path.
        const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
        out = std::string_view(reinterpret_cast<const char*>(field.data()),
                               static_cast<std::size_t>(end - field.begin()));
        return true;
    }

    std::size_t Remaining() const { return reader.Remaining(); }

private:
    std::span<const std::uint8_t> message;
    ByteReader reader;
};

std::span<const std::uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool FitsPath(std::string_view path) { return path.size() + PathTerminator <= MaxField; }

// The caller checks FitsPath first; otherwise the cast could drop high bits and the length would
// no longer match the bytes that follow.
void WritePath(ByteWriter& writer, std::string_view path)
{
    writer.WriteU32(static_cast<std::uint32_t>(path.size() + PathTerminator));
    writer.WriteBytes(Bytes(path));
    writer.WriteU32(0);
}

// Reserving the full size up front lets the writer append without reallocating. The sizes passed
// in mirror the fields written after the call, so a changed layout needs its constant changed as
// well.
void Start(std::vector<std::uint8_t>& out, std::size_t size)
{
    out.clear();
    out.reserve(size);
}

} // namespace

// Returns the raw number and not a FileKind, because the message may carry a value that the enum
// does not name. Nothing after the first four bytes is looked at.
std::optional<std::uint32_t> PeekFileKind(std::span<const std::uint8_t> message)
{
    ByteReader reader(message);
    std::uint32_t kind = 0;
    if (!reader.ReadU32(kind)) {
        return std::nullopt;
    }
    return kind;
}

std::optional<std::uint32_t> PeekFolderCount(std::span<const std::uint8_t> message)
{
    if (message.size() < 12) {
        return std::nullopt;
    }
    Cursor cursor(message);
    std::uint32_t count = 0;
    if (!cursor.Kind(FileKind::Folders) || !cursor.U32(count)) {
        return std::nullopt;
    }
    return count;
}

// Rounds up by testing the remainder; adding FileChunkSize - 1 before dividing could wrap for
// sizes near the 64-bit limit. A size of 0 gives 0 chunks, and one byte more than a full chunk
// gives 2.
std::uint64_t FileChunkCount(std::uint64_t size) { return size / FileChunkSize + (size % FileChunkSize != 0 ? 1 : 0); }

bool Encode(const FileOffer& message, std::vector<std::uint8_t>& out)
{
    // Cleared before any check, here and in the other encoders, so a refused message leaves an
    // empty buffer and not the previous message.
    out.clear();
    if (message.Title.size() > MaxField - PathTerminator) {
        return false;
    }
    Start(out, 16 + message.Title.size());
    ByteWriter writer(out);
    writer.WriteU32(static_cast<std::uint32_t>(FileKind::Offer));
    writer.WriteI32(message.FileCount);
    // Unlike a path's length, this one leaves out the four zero bytes: a 5-byte title is sent with
    // length 5 in a message of 16 + 5 = 21 bytes.
    writer.WriteU32(static_cast<std::uint32_t>(message.Title.size()));
    writer.WriteBytes(Bytes(message.Title));
    writer.WriteU32(0);
    return true;
}

bool Encode(const FileFolders& message, std::vector<std::uint8_t>& out)
{
    out.clear();
    // Kind, count and counter take 12 bytes, and each path adds 8 for its length and zeros. Paths
    // of 3 and 5 bytes give 12 + 11 + 13 = 36.
    std::size_t size = 12;
    for (std::string_view path : message.Paths) {
        if (!FitsPath(path)) {
            return false;
        }
        size += path.size() + 8;
    }
    if (message.Paths.size() > MaxField) {
        return false;
    }
    Start(out, size);
    ByteWriter writer(out);
    writer.WriteU32(static_cast<std::uint32_t>(FileKind::Folders));
    writer.WriteU32(static_cast<std::uint32_t>(message.Paths.size()));
    for (std::string_view path : message.Paths) {
        WritePath(writer, path);
    }
    // The counter has to stay last, because the decoder finds it from the end of the message.
    writer.WriteI32(message.Counter);
    return true;
}

bool Encode(const FileWhole& message, std::vector<std::uint8_t>& out)
{
    out.clear();
    // A whole file carries at most one chunk of data, and may be empty. Longer files are split
    // into first, next and last chunks.
    if (!FitsPath(message.Path) || message.Data.size() > FileChunkSize) {
        return false;
    }
    // The 44 fixed bytes are kind 4, counter 4, date 8, path length 4, path zeros 4, size 8,
    // second date 8 and attributes 4.
    Start(out, 44 + message.Path.size() + message.Data.size());
    ByteWriter writer(out);
    writer.WriteU32(static_cast<std::uint32_t>(FileKind::Whole));
    writer.WriteI32(message.Counter);
    writer.WriteI64(message.Date);
    WritePath(writer, message.Path);
    writer.WriteI64(static_cast<std::int64_t>(message.Data.size()));
    writer.WriteBytes(message.Data);
    writer.WriteI64(message.SecondDate);
    writer.WriteU32(message.Attributes);
    return true;
}

bool Encode(const FileFirstChunk& message, std::vector<std::uint8_t>& out)
{
    out.clear();
    // The message has no data length field, so the chunk must be exactly full. A count below 2 is
    // refused because data that fits one chunk goes as a FileWhole.
    if (!FitsPath(message.Path) || message.Data.size() != FileChunkSize || message.ChunkCount < 2) {
        return false;
    }
    Start(out, 28 + message.Path.size() + FileChunkSize);
    ByteWriter writer(out);
    writer.WriteU32(static_cast<std::uint32_t>(FileKind::FirstChunk));
    writer.WriteI32(message.Counter);
    writer.WriteI64(message.Date);
    WritePath(writer, message.Path);
    writer.WriteI32(message.ChunkCount);
    writer.WriteBytes(message.Data);
    return true;
}

bool Encode(const FileNextChunk& message, std::vector<std::uint8_t>& out)
{
    out.clear();
    // No length is sent here either: the decoder accepts nothing but a full chunk, so a short one
    // has to go as the last chunk.
    if (message.Data.size() != FileChunkSize) {
        return false;
    }
    Start(out, 8 + FileChunkSize);
    ByteWriter writer(out);
    writer.WriteU32(static_cast<std::uint32_t>(FileKind::NextChunk));
    writer.WriteI32(message.Counter);
    writer.WriteBytes(message.Data);
    return true;
}

bool Encode(const FileLastChunk& message, std::vector<std::uint8_t>& out)
{
    out.clear();
    // A split file never ends in an empty chunk. A file of exactly two chunk sizes counts as 2
    // chunks, and its last one is full.
    if (message.Data.empty() || message.Data.size() > FileChunkSize) {
        return false;
    }
    // Around the data are kind, counter and length (12 bytes), then date and attributes (another
    // 12).
    Start(out, 24 + message.Data.size());
    ByteWriter writer(out);
    writer.WriteU32(static_cast<std::uint32_t>(FileKind::LastChunk));
    writer.WriteI32(message.Counter);
    writer.WriteU32(static_cast<std::uint32_t>(message.Data.size()));
    writer.WriteBytes(message.Data);
    writer.WriteI64(message.Date);
    writer.WriteU32(message.Attributes);
    return true;
}

bool Encode(const FileAck& message, std::vector<std::uint8_t>& out)
{
    out.clear();
    // The two answers share one struct and layout, so the kind comes from the caller and is
    // checked before it is written.
    if (message.Kind != FileKind::Next && message.Kind != FileKind::Skip) {
        return false;
    }
    Start(out, 8);
    ByteWriter writer(out);
    writer.WriteU32(static_cast<std::uint32_t>(message.Kind));
    writer.WriteI32(message.Counter);
    return true;
}

// The result is just the four kind bytes, without a counter, which is enough for PeekFileKind to
// recognise it.
std::vector<std::uint8_t> EncodeFileKindOnly(FileKind kind)
{
    std::vector<std::uint8_t> out;
    ByteWriter writer(out);
    writer.WriteU32(static_cast<std::uint32_t>(kind));
    return out;
}

bool Decode(std::span<const std::uint8_t> message, FileOffer& out)
{
    Cursor cursor(message);
    FileOffer offer;
    std::uint32_t titleLength = 0;
    std::span<const std::uint8_t> title;
    // The tests run in wire order, each advancing the cursor for the next. The zeros after the
    // title are neither required nor checked, and further bytes are ignored.
    if (!cursor.Kind(FileKind::Offer) || !cursor.I32(offer.FileCount) || !cursor.U32(titleLength) ||
        !cursor.Borrow(titleLength, title)) {
        return false;
    }
    const auto end = std::find(title.begin(), title.end(), std::uint8_t{0});
    offer.Title = std::string_view(reinterpret_cast<const char*>(title.data()),
                                   static_cast<std::size_t>(end - title.begin()));
    out = offer;
    return true;
}

bool Decode(std::span<const std::uint8_t> message, FileFolders& out)
{
    // The counter is the message's last four bytes; the paths lie between.
    if (message.size() < 12) {
        return false;
    }
    // A separate cursor reads the counter, and the main one below covers the message without those
    // four bytes, so no path length can reach into the counter.
    Cursor counterCursor(message.subspan(message.size() - 4));
    FileFolders folders;
    if (!counterCursor.I32(folders.Counter)) {
        return false;
    }
    Cursor cursor(message.first(message.size() - 4));
    std::uint32_t count = 0;
    if (!cursor.Kind(FileKind::Folders) || !cursor.U32(count)) {
        return false;
    }
    // Each path field takes at least its 4 length bytes: a count that cannot fit is
    // refused before anything is reserved for it.
    if (count > cursor.Remaining() / 4) {
        return false;
    }
    folders.Paths.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        std::string_view path;
        if (!cursor.Path(path)) {
            return false;
        }
        folders.Paths.push_back(path);
    }
    // Bytes left over between the last path and the counter do not cause a refusal.
    out = std::move(folders);
    return true;
}

bool Decode(std::span<const std::uint8_t> message, FileWhole& out)
{
    Cursor cursor(message);
    FileWhole whole;
    // The size is signed on the wire, so a negative value must be ruled out before it is cast to
    // an unsigned type for the comparisons below.
    std::int64_t size = 0;
    if (!cursor.Kind(FileKind::Whole) || !cursor.I32(whole.Counter) || !cursor.I64(whole.Date) ||
        !cursor.Path(whole.Path) || !cursor.I64(size)) {
        return false;
    }
    // The declared size must be exactly the data there: 12 bytes of date and attributes
    // follow it and nothing else.
    if (size < 0 || static_cast<std::uint64_t>(size) > FileChunkSize || cursor.Remaining() < 12 ||
        cursor.Remaining() - 12 != static_cast<std::uint64_t>(size)) {
        return false;
    }
    // Exactly size + 12 bytes remain at this point, so the data, the 8-byte date and the 4-byte
    // attributes use up the message.
    if (!cursor.Borrow(static_cast<std::size_t>(size), whole.Data) || !cursor.I64(whole.SecondDate) ||
        !cursor.U32(whole.Attributes)) {
        return false;
    }
    out = whole;
    return true;
}

bool Decode(std::span<const std::uint8_t> message, FileFirstChunk& out)
{
    Cursor cursor(message);
    FileFirstChunk first;
    if (!cursor.Kind(FileKind::FirstChunk) || !cursor.I32(first.Counter) || !cursor.I64(first.Date) ||
        !cursor.Path(first.Path) || !cursor.I32(first.ChunkCount)) {
        return false;
    }
    // Requiring the remainder to equal one chunk refuses both a short chunk and trailing bytes,
    // and stands in for the length the message does not carry.
    if (first.ChunkCount < 2 || cursor.Remaining() != FileChunkSize || !cursor.Borrow(FileChunkSize, first.Data)) {
        return false;
    }
    out = first;
    return true;
}

bool Decode(std::span<const std::uint8_t> message, FileNextChunk& out)
{
    Cursor cursor(message);
    FileNextChunk next;
    // Together these tests accept only a message of 8 + FileChunkSize bytes.
    if (!cursor.Kind(FileKind::NextChunk) || !cursor.I32(next.Counter) || cursor.Remaining() != FileChunkSize ||
        !cursor.Borrow(FileChunkSize, next.Data)) {
        return false;
    }
    out = next;
    return true;
}

bool Decode(std::span<const std::uint8_t> message, FileLastChunk& out)
{
    Cursor cursor(message);
    FileLastChunk last;
    std::uint32_t length = 0;
    if (!cursor.Kind(FileKind::LastChunk) || !cursor.I32(last.Counter) || !cursor.U32(length)) {
        return false;
    }
    // At least 12 bytes must be known to remain before 12 is subtracted, or the unsigned result
    // would wrap. For a length of 100, exactly 112 bytes must be left.
    if (length == 0 || length > FileChunkSize || cursor.Remaining() < 12 || cursor.Remaining() - 12 != length) {
        return false;
    }
    if (!cursor.Borrow(length, last.Data) || !cursor.I64(last.Date) || !cursor.U32(last.Attributes)) {
        return false;
    }
    out = last;
    return true;
}

bool Decode(std::span<const std::uint8_t> message, FileAck& out)
{
    // A plain ByteReader is used because two kinds are valid here, while Cursor::Kind tests for a
    // single one. Bytes after the first eight are ignored.
    ByteReader reader(message);
    std::uint32_t kind = 0;
    FileAck ack;
    if (!reader.ReadU32(kind) || !reader.ReadI32(ack.Counter)) {
        return false;
    }
    if (kind != static_cast<std::uint32_t>(FileKind::Next) && kind != static_cast<std::uint32_t>(FileKind::Skip)) {
        return false;
    }
    // The cast comes after the test above, so Kind can only be Next or Skip.
    ack.Kind = static_cast<FileKind>(kind);
    out = ack;
    return true;
}

} // namespace tandrel::wire
