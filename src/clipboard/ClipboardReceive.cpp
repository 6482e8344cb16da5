// Clipboard receive: a decoded payload becomes one clipboard update.
#include "clipboard/ClipboardReceive.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/Memory.h"
#include "wire/PeerExtension.h"

namespace tandrel::clipboard {

namespace {

// Turns clipboard packets from the peer into writes of this computer's clipboard. A small payload
// is decoded and applied on the spot; a large one, or one arriving while others are still being
// built, goes through a single worker that builds the update and hands it back to the loop to
// apply. Pieces take the same worker, which copies them into a shared buffer and decodes it after
// the last one. The count of work in hand keeps payloads in arrival order, and the hand-over mark
// in the run state must be set before a payload is accepted.
constexpr std::uint32_t UnicodeText = 13;
constexpr int BalloonMs = 2000;
constexpr std::uint64_t BytesPerMegabyte = 1048576;

// UTF-16LE text up to its first zero character, ended by one zero character.
std::vector<std::uint8_t> TextUpToFirstZero(std::span<const std::uint8_t> data) {
  // Steps over whole two-byte units, so an odd last byte is left out. The bytes 41 00 42 00 00 00
  // 43 00 stop at length 4 and give six bytes back; empty data gives just the two zero bytes.
  std::size_t length = 0;
  while (length + 1 < data.size() && (data[length] != 0 || data[length + 1] != 0)) length += 2;
  // Made at its final size at once: grown by the zero, a large text would be copied twice.
  auto text = core::ReservedForWriting<std::vector<std::uint8_t>>(length + 2);
  text.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
  text.push_back(0);
  text.push_back(0);
  return text;
}

}  // namespace

ClipboardReceive::ClipboardReceive(core::RunState& state, core::Log& log, platform::Platform& platform)
    : state_(state), log_(log), platform_(platform), builder_(platform.Loop()) {}

void ClipboardReceive::OnClipboardPacket(net::ReceivedPacket& packet) {
  const std::uint64_t arrived = platform_.Loop().TickCount();
  const bool wanted = state_.ShareClip && state_.HandshakeDone;
  // Only a Tandrel sends pieces; from anyone else such a message is a payload like any other.
  if ((state_.PeerCapabilities & wire::CapabilityLargeClipboard) != 0 && wire::IsClipboardPiece(packet.Bytes())) {
    OnPiece(packet, wanted, arrived);
    return;
  }
  // The hand-over is spent only for a wanted payload, as the test stops short otherwise.
  if (wanted && !TakeDue(arrived)) {
    packet.Release();
    return;
  }
  // A small payload also queues while others are being built; applied at once, it would be
  // overwritten by the older one finishing later.
  if (wanted && (packet.Bytes().size() >= LargePayloadBytes || building_ > 0)) {
    // The packet goes with the work; the copies and their page faults happen there.
    std::shared_ptr<ENetPacket> taken(packet.Take(), enet_packet_destroy);
    ++building_;
    builder_.Submit([this, taken, arrived]() -> files::FileWorker::Result {
      wire::ClipboardPayload payload;
      auto update = std::make_shared<std::vector<platform::ClipboardData>>();
      if (wire::Decode({taken->data, taken->dataLength}, payload)) *update = BuildUpdate(payload);
      // This part runs on the loop, so the count and the clipboard are touched there and not on
      // the worker.
      return [this, update, arrived] {
        --building_;
        Apply(std::move(*update), arrived);
      };
    });
    return;
  }
  // The update copies what it needs out of the packet before the packet goes.
  std::vector<platform::ClipboardData> update;
  if (wanted) {
    wire::ClipboardPayload payload;
    if (wire::Decode(packet.Bytes(), payload)) update = BuildUpdate(payload);
  }
  packet.Release();
  Apply(std::move(update), arrived);
}

bool ClipboardReceive::TakeDue(std::uint64_t arrived) {
  const bool due = state_.PeerClipboardDue && arrived - state_.PeerHandOverTime <= ClipboardFollowsWithinMs;
  // Cleared even when the payload came too late, so a second one needs a new hand-over.
  state_.PeerClipboardDue = false;
  if (!due) log_.LogLine("Clipboard from the other computer refused: it did not follow a hand-over of the input");
  return due;
}

std::uint64_t ClipboardReceive::PiecesLimit() const {
  // A negative setting counts as 0 rather than becoming a huge unsigned number. With AskClip 4 the
  // limit is 4 * 1048576 + 65536 = 4259840 bytes.
  return static_cast<std::uint64_t>(std::max(state_.AskClip, 0)) * BytesPerMegabyte + PiecesAllowance;
}

void ClipboardReceive::OnPiece(net::ReceivedPacket& packet, bool wanted, std::uint64_t arrived) {
  wire::ClipboardPiece piece;
  ENetPeer* sender = packet.Peer();
  if (!wanted || sender == nullptr || !wire::Decode(packet.Bytes(), piece)) {
    pieces_.Reset();
    packet.Release();
    return;
  }
  // The pieces of one payload come on one connection; the first follows a hand-over.
  if (piece.Offset == 0) {
    if (!TakeDue(arrived)) {
      pieces_.Reset();
      packet.Release();
      return;
    }
    piecesFrom_ = sender;
    // ENet reuses its peer structures, so the pointer alone could match a later connection; the
    // connect ID tells them apart.
    piecesConnection_ = sender->connectID;
  } else if (sender != piecesFrom_ || sender->connectID != piecesConnection_) {
    pieces_.Reset();
    packet.Release();
    return;
  }
  std::span<std::uint8_t> into;
  const ClipboardPieces::Verdict verdict = pieces_.Take(piece, PiecesLimit(), into);
  // Nothing is held now, so the rest of this payload's pieces are refused quietly and the user is
  // told once.
  if (verdict == ClipboardPieces::Verdict::TooBig) {
    packet.Release();
    ShowTooBig(piece.Total, false);
    return;
  }
  if (verdict == ClipboardPieces::Verdict::Refused) {
    packet.Release();
    return;
  }
  const bool complete = verdict == ClipboardPieces::Verdict::Complete;
  std::shared_ptr<std::uint8_t[]> payload = pieces_.Payload();
  const std::size_t total = pieces_.Total();
  if (complete) pieces_.Reset();  // the copy below holds the buffer until it is built
  std::shared_ptr<ENetPacket> taken(packet.Take(), enet_packet_destroy);
  ++building_;
  // The work holds both the packet and the buffer, so dropping the pieces meanwhile leaves its
  // memory valid.
  builder_.Submit([this, taken, payload, into, bytes = piece.Bytes, complete, total, arrived]() -> files::FileWorker::Result {
    std::memcpy(into.data(), bytes.data(), bytes.size());
    auto update = std::make_shared<std::vector<platform::ClipboardData>>();
    wire::ClipboardPayload decoded;
    if (complete && wire::Decode({payload.get(), total}, decoded)) *update = BuildUpdate(decoded);
    return [this, update, complete, arrived] {
      --building_;
      if (complete) Apply(std::move(*update), arrived);
    };
  });
}

void ClipboardReceive::ShowTooBig(std::uint64_t size, bool atLeast) {
  log_.LogLine("Clipboard too big for transfer: " + std::string(atLeast ? "more than " : "") + std::to_string(size) +
               " bytes from the other computer");
  platform_.Panel().ShowBalloon("Tandrel Clipboard too big for transfer", "Clipboard too big for transfer",
                                BalloonMs);
}

void ClipboardReceive::Apply(std::vector<platform::ClipboardData> update, std::uint64_t arrived) {
  if (!update.empty()) {
    platform::Clipboard& clipboard = platform_.SystemClipboard();
    // Numbers of registered formats differ between computers, so each name is registered here
    // first.
    for (platform::ClipboardData& data : update)
      if (!data.format.name.empty()) data.format.id = clipboard.RegisterFormat(data.format.name);
    clipboard.Write(std::move(update));
    // Read after the write, or it would name the contents just replaced.
    state_.LastClipboardSequence = clipboard.SequenceNumber();
  }
  // Measured from arrival, so time spent building does not count: a pointer at 10000 and arrival
  // at 11500 show no balloon, however late the update is ready.
  if (arrived - state_.LastPointerTime > CompletionNoticeAfterMs) {
    platform_.Panel().ShowBalloon("Tandrel Clipboard transfer completed", "Clipboard transfer completed",
                                  BalloonMs);
  }
}

std::vector<platform::ClipboardData> ClipboardReceive::BuildUpdate(const wire::ClipboardPayload& payload) {
  std::vector<platform::ClipboardData> update;
  for (const wire::ClipboardEntry& entry : payload.Entries) {
    platform::ClipboardFormat format;
    if (entry.Id > wire::LastUnregisteredClipboardId) {
      if (entry.Name.empty()) continue;  // no name to register it under
      format.name = std::string(entry.Name);
    } else {
      format.id = entry.Id;
    }
    std::vector<std::uint8_t> bytes;
    if (format.id == UnicodeText) {
      // Formats 8, 13, 1 in that order leave 13 and 1.
      update.clear();
      bytes = TextUpToFirstZero(entry.Data);
    } else {
      bytes = core::ReservedForWriting<std::vector<std::uint8_t>>(entry.Data.size());
      bytes.assign(entry.Data.begin(), entry.Data.end());
    }
    // Registered formats all have id 0 here, so their names tell them apart. A repeat keeps the
    // first one's place in the order.
    const auto same = std::ranges::find_if(update, [&](const platform::ClipboardData& d) { return d.format == format; });
    if (same != update.end())
      same->bytes = std::move(bytes);
    else
      update.push_back({std::move(format), std::move(bytes)});
  }
  return update;
}

}  // namespace tandrel::clipboard
