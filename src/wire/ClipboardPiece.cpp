// Encoding and decoding of the header of a large clipboard's piece.
#include "wire/ClipboardPiece.h"

#include <algorithm>

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

namespace tandrel::wire {

bool ClipboardPiece::operator==(const ClipboardPiece& other) const
{
    return Total == other.Total && Offset == other.Offset && std::ranges::equal(Bytes, other.Bytes);
}

bool IsClipboardPiece(std::span<const std::uint8_t> message)
{
    ByteReader reader(message);
    std::uint32_t count = 0;
    return reader.ReadU32(count) && count == 0;
}

bool EncodePieceHeader(std::uint32_t total, std::uint32_t offset, std::span<std::uint8_t> message)
{
    if (message.size() < ClipboardPiece::HeaderSize) {
        return false;
    }
    ByteWriter writer(message.first(ClipboardPiece::HeaderSize));
    writer.WriteU32(0);
    writer.WriteU32(ClipboardPieceKind);
    writer.WriteU32(total);
    writer.WriteU32(offset);
    return writer.Ok();
}

bool Decode(std::span<const std::uint8_t> message, ClipboardPiece& out)
{
    ByteReader reader(message);
    std::uint32_t zero = 1;
    std::uint32_t kind = 0;
    ClipboardPiece piece;
    if (!reader.ReadU32(zero) || !reader.ReadU32(kind) || !reader.ReadU32(piece.Total) ||
        !reader.ReadU32(piece.Offset) || zero != 0 || kind != ClipboardPieceKind) {
        return false;
    }
    piece.Bytes = message.subspan(ClipboardPiece::HeaderSize);
    if (piece.Bytes.empty() || piece.Offset > piece.Total || piece.Bytes.size() > piece.Total - piece.Offset) {
        return false;
    }
    out = piece;
    return true;
}

} // namespace tandrel::wire
