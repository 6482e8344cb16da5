// Sending and receiving option changes.
#include "net/ControlMessages.h"

#include <algorithm>
#include <utility>

#include "core/Hook.h"
#include "wire/PeerExtension.h"

namespace tandrel::net {

using core::Call;

namespace {
// Long enough for any echo on a local network, short against a person's next change.
constexpr std::uint64_t EchoWindowMs = 500;

// The commands whose echo IsStaleEcho looks for. SetScreenMetric uses Value too, but is not
// tracked: Act only stores it.
bool CarriesValue(std::int32_t command) {
  return command == wire::SetBorder || command == wire::SetClipLimit ||
         command == wire::SetGreyOut || command == wire::SetOverwrite;
}
}  // namespace

ControlMessages::ControlMessages(core::RunState& state, Transport& transport,
                                 platform::EventLoop& loop)
    : state_(state), transport_(transport), loop_(loop) {}

// A server sends the change to its clients by broadcast, a client to its server alone. Values are
// noted with their time first, in sending order, so the front of recentlySent_ is the oldest.
void ControlMessages::SendControl(std::int32_t command, std::int32_t value, std::uint8_t flag,
                                  std::uint8_t byte9, std::uint8_t byte10) {
  outgoing_ = wire::ControlRecord{command, value, flag, byte9, byte10, 0};
  if (CarriesValue(command)) recentlySent_.push_back({command, value, loop_.TickCount()});
  const auto bytes = wire::Encode(outgoing_);
  if (state_.IsServer)
    transport_.BroadcastReliable(ChannelControl, bytes);
  else
    transport_.SendReliable(ChannelControl, bytes);
}

void ControlMessages::SendSharedOptions() {
  const core::PanelModel& panel = state_.Panel;
  SendControl(wire::SetBorder, panel.SpinEditBorder, 0, 0, 0);
  SendControl(wire::SetClipLimit, panel.SpinEditClip, 0, 0, 0);
  SendControl(wire::SetGreyOut, panel.SpinEditGreyOut, 0, 0, 0);
  SendControl(wire::SetOverwrite, panel.RadioGroupOverwrite, 0, 0, 0);
  SendControl(wire::SetShareMouse, 0, panel.ActionShareMouse.Checked, 0, 0);
  SendControl(wire::SetShareKeyboard, 0, panel.ActionShareKeyboard.Checked, 0, 0);
  SendControl(wire::SetShareClipboard, 0, panel.ActionShareClipboard.Checked, 0, 0);
  SendControl(wire::SetShareWindows, 0, panel.ActionVideoShare.Checked, 0, 0);
  SendControl(wire::SetCustomClip, 0, panel.ActionCustomClip.Checked, 0, 0);
}

void ControlMessages::OnControlPacket(ReceivedPacket& packet) {
  wire::ControlRecord record;
  const bool complete = wire::Decode(packet.Bytes(), record);
  // The peer must be read before the packet is released. Act relies on this side to know which
  // client a change came from.
  if (state_.IsServer) state_.SenderIsLeft = packet.Peer() == transport_.LeftPeer;
  packet.Release();
  if (!complete || !state_.HandshakeDone) return;
  if (IsStaleEcho(record)) return;
  Act(record);
}

// Tells whether a value is an older one of our own coming back. After sending border 3 and then 4,
// a returning 3 is dropped within 500 ms of its sending, since applying it would undo the 4; a
// returning 4 passes. Once the 3 has aged out, an arriving 3 counts as a new change.
bool ControlMessages::IsStaleEcho(const wire::ControlRecord& record) {
  const std::uint64_t now = loop_.TickCount();
  // Entries are in time order, so dropping from the front until one is young enough removes the
  // expired ones.
  while (!recentlySent_.empty() && now - recentlySent_.front().tick > EchoWindowMs)
    recentlySent_.pop_front();
  if (!CarriesValue(record.Command)) return false;
  // The newest value sent is what the control shows: its echo changes nothing anyway.
  // An older one coming back is the other side catching up, not a new change.
  for (std::size_t i = 0; i + 1 < recentlySent_.size(); ++i) {
    const SentValue& sent = recentlySent_[i];
    if (sent.command != record.Command || sent.value != record.Value) continue;
    // Only a later value of the same command makes this one stale; a clip limit sent after a
    // border value says nothing about the border.
    const bool newerSent = std::any_of(recentlySent_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       recentlySent_.end(),
                                       [&](const SentValue& later) { return later.command == record.Command; });
    if (newerSent) return true;
  }
  return false;
}

void ControlMessages::Act(const wire::ControlRecord& record) {
  core::PanelModel& panel = state_.Panel;
  const bool flag = record.Flag != 0;
  switch (record.Command) {
    case wire::SetSide:
      // The left client now stands on the right, or the right one on the left.
      if (state_.IsServer && state_.SenderIsLeft == flag) {
        std::swap(transport_.LeftPeer, transport_.RightPeer);
        std::swap(state_.LeftScreenMetric, state_.RightScreenMetric);
      }
      break;
    case wire::SetBorder:
      Call(targets_.SetSpinEditBorder, record.Value);
      break;
    case wire::SetClipLimit:
      Call(targets_.SetSpinEditClip, record.Value);
      break;
    case wire::SetShareMouse:
      panel.ActionShareMouse.Checked = flag;
      break;
    case wire::SetShareKeyboard:
      panel.ActionShareKeyboard.Checked = flag;
      break;
    case wire::SetShareClipboard:
      panel.ActionShareClipboard.Checked = flag;
      break;
    case wire::SetShareWindows:
      panel.ActionVideoShare.Checked = flag;
      break;
    case wire::SetGreyOut:
      Call(targets_.SetSpinEditGreyOut, record.Value);
      break;
    case wire::SetOverwrite:
      Call(targets_.SetRadioGroupOverwrite, record.Value);
      break;
    case wire::SetCustomClip:
      panel.ActionCustomClip.Checked = flag;
      break;
    case wire::SetScreenMetric:
      if (state_.IsServer)
        (state_.SenderIsLeft ? state_.LeftScreenMetric : state_.RightScreenMetric) = record.Value;
      else
        (state_.OnRight ? state_.LeftScreenMetric : state_.RightScreenMetric) = record.Value;
      break;
    case wire::ClipboardTooBig:
      if ((state_.PeerCapabilities & wire::CapabilityLargeClipboard) != 0)
        Call(targets_.ClipboardTooBig, static_cast<std::uint32_t>(record.Value), flag);
      break;
    default:
      break;
  }
}

}  // namespace tandrel::net
