// Feeds a run of clipboard messages, each a 2-byte length and its bytes, to the piece
// decoder and the pieces taken in behind it: nothing is written outside the payload's
// buffer, nothing is held beyond the limit, and a payload made whole decodes safely.
#include "clipboard/ClipboardPieces.h"
#include "wire/ClipboardPayload.h"
#include "wire/ClipboardPiece.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

using namespace tandrel;

namespace {

constexpr std::uint64_t Limit = 4096;

// A decoded piece's header encodes back to the bytes it came from.
void CheckHeader(std::span<const std::uint8_t> message, const wire::ClipboardPiece& piece)
{
    std::vector<std::uint8_t> header(wire::ClipboardPiece::HeaderSize);
    if (!wire::EncodePieceHeader(piece.Total, piece.Offset, header) ||
        std::memcmp(header.data(), message.data(), header.size()) != 0 || !wire::IsClipboardPiece(message) ||
        piece.Bytes.data() != message.data() + header.size() || piece.Bytes.empty() ||
        piece.Offset + piece.Bytes.size() > piece.Total) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    clipboard::ClipboardPieces pieces;
    while (input.size() >= 2) {
        const std::size_t length = std::min<std::size_t>(input[0] | (input[1] << 8), input.size() - 2);
        const std::span<const std::uint8_t> message = input.subspan(2, length);
        input = input.subspan(2 + length);

        wire::ClipboardPiece piece;
        if (!wire::Decode(message, piece)) {
            continue;
        }
        CheckHeader(message, piece);
        std::span<std::uint8_t> into;
        const auto verdict = pieces.Take(piece, Limit, into);
        if (verdict == clipboard::ClipboardPieces::Verdict::TooBig) {
            if (piece.Total <= Limit || pieces.Holding()) std::abort();
            continue;
        }
        if (verdict == clipboard::ClipboardPieces::Verdict::Refused) {
            if (pieces.Holding()) std::abort();
            continue;
        }
        const auto buffer = pieces.Payload();
        if (buffer == nullptr || pieces.Total() > Limit || into.size() != piece.Bytes.size() ||
            into.data() < buffer.get() || into.data() + into.size() > buffer.get() + pieces.Total()) {
            std::abort();
        }
        std::memcpy(into.data(), piece.Bytes.data(), piece.Bytes.size());
        if (verdict == clipboard::ClipboardPieces::Verdict::Complete) {
            wire::ClipboardPayload payload;
            (void)wire::Decode(std::span<const std::uint8_t>(buffer.get(), pieces.Total()), payload);
            pieces.Reset();
        }
    }
    return 0;
}
