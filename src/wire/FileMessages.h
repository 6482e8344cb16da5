// The messages of a file transfer: one struct and one Encode / Decode pair per message.
// Every message starts with its 32-bit kind; all integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel::wire {

enum class FileKind : std::uint32_t {
    Offer = 1,       // sender: a transfer is proposed
    Accept = 2,      // receiver: the target folder was chosen
    Folders = 3,     // sender: the folders to create
    Whole = 4,       // sender: a file of at most FileChunkSize bytes
    FirstChunk = 5,  // sender: the first FileChunkSize bytes of a larger file
    NextChunk = 6,   // sender: a middle chunk
    LastChunk = 7,   // sender: the rest of the file, with its date and attributes
    Next = 8,        // receiver: send the next piece
    End = 9,         // either: the transfer is over
    Skip = 10,       // receiver: abandon the current file, send the next
};

inline constexpr std::size_t FileChunkSize = 8388608;
// The attribute bits the two systems share; all ones means "unknown".
inline constexpr std::uint32_t FileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t FileAttributeHidden = 0x2;
inline constexpr std::uint32_t FileAttributeArchive = 0x20;
inline constexpr std::uint32_t FileAttributesUnknown = 0xFFFFFFFF;

// The kind in the first four bytes of a message; nullopt when it has fewer.
std::optional<std::uint32_t> PeekFileKind(std::span<const std::uint8_t> message);
// The folder count K of a FileFolders message, read before anything is decoded, so that
// a receiver can refuse a list longer than it takes; nullopt for another kind or a
// message shorter than its fixed fields.
std::optional<std::uint32_t> PeekFolderCount(std::span<const std::uint8_t> message);
// Chunks a file of `size` bytes takes: size / FileChunkSize rounded up.
std::uint64_t FileChunkCount(std::uint64_t size);

// A path field: E (uint32) = path bytes + 4, the path's bytes (UTF-8, backslashes),
// four zero bytes. A decoded path is the field's bytes up to the first zero byte.
//
// FileOffer (kind 1):
//    0  4  kind
//    4  4  file count (int32)
//    8  4  title length L
//   12  L  title; then 4 zero bytes. The title is read up to its first zero byte.
struct FileOffer {
    std::int32_t FileCount = 0;
    std::string_view Title;  // borrowed
};

// FileAccept (2) and FileEnd (9): the kind alone, 4 bytes.
//
// FileFolders (kind 3):
//    0  4  kind
//    4  4  folder count K
//    8  -  K path fields
//  end-4 4  counter (int32)
struct FileFolders {
    std::vector<std::string_view> Paths;  // borrowed
    std::int32_t Counter = 0;
};

// FileWhole (kind 4), E the path field's length, S the size:
//    0  4  kind
//    4  4  counter
//    8  8  file date (int64)
//   16  -  path field (4 + E)
// 20+E  8  size S (int64)
// 28+E  S  data
// 28+E+S 8 file date again
// 36+E+S 4 attributes
struct FileWhole {
    std::int32_t Counter = 0;
    std::int64_t Date = -1;
    std::string_view Path;
    std::span<const std::uint8_t> Data;
    std::int64_t SecondDate = -1;
    std::uint32_t Attributes = FileAttributesUnknown;
};

// FileFirstChunk (kind 5):
//    0  4  kind
//    4  4  counter
//    8  8  file date
//   16  -  path field
// 20+E  4  chunk count N (at least 2)
// 24+E  FileChunkSize data
struct FileFirstChunk {
    std::int32_t Counter = 0;
    std::int64_t Date = -1;
    std::string_view Path;
    std::int32_t ChunkCount = 0;
    std::span<const std::uint8_t> Data;
};

// FileNextChunk (kind 6): kind, counter, then FileChunkSize data from offset 8.
struct FileNextChunk {
    std::int32_t Counter = 0;
    std::span<const std::uint8_t> Data;
};

// FileLastChunk (kind 7), n from 1 to FileChunkSize:
//    0  4  kind
//    4  4  counter
//    8  4  n
//   12  n  data
// 12+n  8  file date
// 20+n  4  attributes
struct FileLastChunk {
    std::int32_t Counter = 0;
    std::span<const std::uint8_t> Data;
    std::int64_t Date = -1;
    std::uint32_t Attributes = FileAttributesUnknown;
};

// FileNext (8) and FileSkip (10): kind, then the counter of the message answered.
struct FileAck {
    FileKind Kind = FileKind::Next;
    std::int32_t Counter = 0;
};

// Encoders append the whole message to `out` (which they clear first), so a buffer
// reused from message to message allocates only while it grows. They refuse (false,
// `out` empty) what the layout cannot hold: a length past 32 bits, a chunk of the wrong
// size, a chunk count below 2.
bool Encode(const FileOffer& message, std::vector<std::uint8_t>& out);
bool Encode(const FileFolders& message, std::vector<std::uint8_t>& out);
bool Encode(const FileWhole& message, std::vector<std::uint8_t>& out);
bool Encode(const FileFirstChunk& message, std::vector<std::uint8_t>& out);
bool Encode(const FileNextChunk& message, std::vector<std::uint8_t>& out);
bool Encode(const FileLastChunk& message, std::vector<std::uint8_t>& out);
bool Encode(const FileAck& message, std::vector<std::uint8_t>& out);
// FileAccept and FileEnd.
std::vector<std::uint8_t> EncodeFileKindOnly(FileKind kind);

// Decoders read a message of their kind whose fields then borrow from `message`. Every
// length is checked against the message itself: a field that runs past its end, a data
// length that does not match the bytes there, a chunk count below 2, a last chunk of 0
// bytes or more than FileChunkSize, a size below 0: the message is refused (false, `out`
// untouched). A message of another kind is refused too.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> message, FileOffer& out);
[[nodiscard]] bool Decode(std::span<const std::uint8_t> message, FileFolders& out);
[[nodiscard]] bool Decode(std::span<const std::uint8_t> message, FileWhole& out);
[[nodiscard]] bool Decode(std::span<const std::uint8_t> message, FileFirstChunk& out);
[[nodiscard]] bool Decode(std::span<const std::uint8_t> message, FileNextChunk& out);
[[nodiscard]] bool Decode(std::span<const std::uint8_t> message, FileLastChunk& out);
[[nodiscard]] bool Decode(std::span<const std::uint8_t> message, FileAck& out);

} // namespace tandrel::wire
