// Clipboard receive: a payload from the peer replaces this computer's clipboard as a
// whole, when clipboard sharing is on here and the handshake is done. The sequence number
// of the new contents is remembered, so they are not sent back at the next hand-over; a
// payload that did not come with a hand-over is announced in a balloon.
#pragma once

#include <cstdint>
#include <vector>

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

  ClipboardReceive(core::RunState& state, platform::Platform& platform);
  // A payload from this size on is taken apart away from the loop; it is applied on the
  // loop when it is ready, and payloads after it wait their turn.
  static constexpr std::size_t LargePayloadBytes = 1u << 20;

  // Handler of ChannelClipboard packets; releases the packet. A payload that is not whole
  // (an entry running past the packet's end) is dropped with nothing applied.
  void OnClipboardPacket(net::ReceivedPacket& packet);
  // Received payloads are still being built or applied.
  bool Applying() const { return building_ != 0 || !builder_.Idle(); }

 private:
  // The formats of one update in the payload's order: Unicode text discards what came
  // before it, a format given twice keeps its last data. Registered formats come with
  // their names and id 0: they take this computer's numbers when the update is applied.
  // Touches nothing but the payload: runs on any thread.
  static std::vector<platform::ClipboardData> BuildUpdate(const wire::ClipboardPayload& payload);
  void Apply(std::vector<platform::ClipboardData> update, std::uint64_t arrived);

  core::RunState& state_;
  platform::Platform& platform_;
  files::FileWorker builder_;
  int building_ = 0;  // payloads handed to builder_ and not yet applied
};

}  // namespace tandrel::clipboard
