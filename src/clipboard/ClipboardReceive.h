// Clipboard receive: a payload from the peer replaces this computer's clipboard as a
// whole, when clipboard sharing is on here and the handshake is done. The sequence number
// of the new contents is remembered, so they are not sent back at the next hand-over; a
// payload that did not come with a hand-over is announced in a balloon.
//
// From a Tandrel, a payload too large for one message comes in pieces (ClipboardPieces),
// up to this computer's own limit; a payload the peer could not send is told of here, where
// the user will paste, instead of on the peer's shaded screen.
//
// A peer's clipboard is taken only as it follows a hand-over of the input between the two
// (FocusSwitch marks it due): one payload per hand-over, whose message (or first piece)
// arrives within ClipboardFollowsWithinMs of the pointer record. Any other is refused with a
// log line, so the peer cannot replace this computer's clipboard at will.
#pragma once

#include <cstdint>
#include <vector>

#include "clipboard/ClipboardPieces.h"
#include "core/Log.h"
#include "core/RunState.h"
#include "files/FileWorker.h"
#include "net/ReceivedPacket.h"
#include "platform/Platform.h"
#include "wire/ClipboardPayload.h"

namespace tandrel::clipboard {

class ClipboardReceive {
 public:
  // A payload arriving later than this after the last pointer packet did not come with a
  // hand-over.
  static constexpr std::uint64_t CompletionNoticeAfterMs = 2000;
  // How long after a hand-over the clipboard that follows it may arrive. The sender reads
  // its clipboard only after the pointer record is out (its owner may take seconds to
  // answer, the data longer: the capture gives up after a minute), and a payload in one
  // message arrives whole, 32 MiB taking seconds on a slow network; a payload in pieces
  // need only begin within it.
  static constexpr std::uint64_t ClipboardFollowsWithinMs = 90000;

  // A payload in pieces may be this much larger than the limit: the entries' own headers
  // and names.
  static constexpr std::uint64_t PiecesAllowance = 64u << 10;

  ClipboardReceive(core::RunState& state, core::Log& log, platform::Platform& platform);
  // A payload from this size on is taken apart away from the loop; it is applied on the
  // loop when it is ready, and payloads after it wait their turn.
  static constexpr std::size_t LargePayloadBytes = 1u << 20;

  // Handler of ChannelClipboard packets; releases the packet. A payload that is not whole
  // (an entry running past the packet's end) is dropped with nothing applied.
  void OnClipboardPacket(net::ReceivedPacket& packet);
  // Received payloads are still being built or applied.
  bool Applying() const { return building_ != 0 || !builder_.Idle(); }
  // The connection ended: the pieces of a payload not yet whole are dropped.
  void ConnectionEnded() {
    pieces_.Reset();
    state_.PeerClipboardDue = false;
  }
  // The peer's clipboard was too big to send (`size` bytes, or more than that when
  // `atLeast`): the balloon, and a log line with the size.
  void ShowTooBig(std::uint64_t size, bool atLeast);

 private:
  // The formats of one update in the payload's order: Unicode text discards what came
  // before it, a format given twice keeps its last data. Registered formats come with
  // their names and id 0: they take this computer's numbers when the update is applied.
  // Touches nothing but the payload: runs on any thread.
  static std::vector<platform::ClipboardData> BuildUpdate(const wire::ClipboardPayload& payload);
  void Apply(std::vector<platform::ClipboardData> update, std::uint64_t arrived);
  // A piece of a large payload; its bytes are copied away from the loop, in turn with the
  // payloads being built, and the payload is built there when the last one is in.
  void OnPiece(net::ReceivedPacket& packet, bool wanted, std::uint64_t arrived);
  // Whether a payload (or the first piece of one) arriving now follows a hand-over; the
  // hand-over is then spent. Refused, it is logged.
  bool TakeDue(std::uint64_t arrived);
  // The most a payload in pieces may declare: the limit (AskClip) and the allowance.
  std::uint64_t PiecesLimit() const;

  core::RunState& state_;
  core::Log& log_;
  platform::Platform& platform_;
  ClipboardPieces pieces_;
  ENetPeer* piecesFrom_ = nullptr;         // the connection the pieces come on
  std::uint32_t piecesConnection_ = 0;
  files::FileWorker builder_;
  int building_ = 0;  // payloads handed to builder_ and not yet applied
};

}  // namespace tandrel::clipboard
