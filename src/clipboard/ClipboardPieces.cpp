// Taking in the pieces of a large clipboard payload.
#include "clipboard/ClipboardPieces.h"

#include <new>

namespace tandrel::clipboard {

ClipboardPieces::Verdict ClipboardPieces::Take(const wire::ClipboardPiece& piece, std::uint64_t limit,
                                               std::span<std::uint8_t>& into) {
  if (piece.Offset == 0) {
    Reset();
    if (piece.Total > limit) return Verdict::TooBig;
    // Not touched until the pieces are copied in: memory the peer's bytes really fill.
    buffer_.reset(new (std::nothrow) std::uint8_t[piece.Total]);
    if (buffer_ == nullptr) return Verdict::Refused;
    total_ = piece.Total;
  } else if (buffer_ == nullptr || piece.Total != total_ || piece.Offset != received_) {
    Reset();
    return Verdict::Refused;
  }
  if (piece.Bytes.empty() || piece.Bytes.size() > total_ - received_) {
    Reset();
    return Verdict::Refused;
  }
  into = std::span<std::uint8_t>(buffer_.get() + piece.Offset, piece.Bytes.size());
  received_ = piece.Offset + static_cast<std::uint32_t>(piece.Bytes.size());
  return received_ == total_ ? Verdict::Complete : Verdict::Piece;
}

void ClipboardPieces::Reset() {
  buffer_.reset();
  total_ = 0;
  received_ = 0;
}

}  // namespace tandrel::clipboard
