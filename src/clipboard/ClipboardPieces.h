// The pieces of a clipboard payload too large for one message, taken in as they arrive
// from a Tandrel: which piece may come next, and the one buffer they fill. What a peer may
// make this computer hold is bounded by the limit given: a payload that declares more is
// refused before anything is held for it, and nothing is held beyond what it declared.
//
// Checks run on the loop; the copying of a piece's bytes may run elsewhere (the buffer is
// shared with whoever copies), so it is left to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "wire/ClipboardPiece.h"

namespace tandrel::clipboard {

class ClipboardPieces {
 public:
  enum class Verdict {
    Piece,     // the next piece: its bytes go to `into`
    Complete,  // the last piece: its bytes go to `into`, and then Payload() is whole
    TooBig,    // a first piece that declares more than the limit: nothing is held
    Refused,   // not the piece that may come next, or no memory: what was held is dropped
  };

  // Checks a piece against those before it and, for Piece and Complete, says where its
  // bytes go. A piece at offset 0 starts a new payload, dropping one not yet complete.
  Verdict Take(const wire::ClipboardPiece& piece, std::uint64_t limit, std::span<std::uint8_t>& into);
  // The buffer of the payload being filled (or just completed): its Total bytes once every
  // piece's bytes have been copied in.
  std::shared_ptr<std::uint8_t[]> Payload() const { return buffer_; }
  std::uint32_t Total() const { return total_; }
  // Drops what is held (the connection ended, sharing stopped, the payload was taken).
  void Reset();
  bool Holding() const { return buffer_ != nullptr; }

 private:
  std::shared_ptr<std::uint8_t[]> buffer_;
  std::uint32_t total_ = 0;
  std::uint32_t received_ = 0;
};

}  // namespace tandrel::clipboard
