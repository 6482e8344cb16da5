// Replaying the peer's keys and mouse on this computer while it holds the focus, and
// keeping count of what it pressed: whatever the peer pressed and did not release yet is
// released here when this computer stops replaying the peer's input, so no key or button
// stays down after a hand-over, a lost connection or a sharing switch turned off.
//
// A peer's records are replayed only while it holds this computer's input (PeerHoldsInput,
// kept by FocusSwitch): at any other moment this computer's own user works here. The
// pointer record that hands the input over travels on a channel of its own, so under loss
// the first keys and moves behind it can arrive first: a record that comes while the peer
// does not hold the input waits (up to half a second, up to 1024 of them) and is replayed
// in its order when the hand-over arrives. One that waited longer, or that a hand-over
// never came for, is refused with a log line (once until the peer next holds the input).
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <tuple>

#include "core/Log.h"
#include "core/RunState.h"
#include "net/ReceivedPacket.h"
#include "platform/Platform.h"
#include "wire/KeyRecord.h"
#include "wire/MouseRecord.h"

namespace tandrel::input {

class InputInjection {
 public:
  InputInjection(core::RunState& state, core::Log& log, platform::InputDesk& desk, platform::EventLoop& loop);

  // How long, and how many, records may come ahead of the hand-over they belong to.
  static constexpr std::uint64_t AheadOfHandOverMs = 500;
  static constexpr std::size_t AheadOfHandOverRecords = 1024;

  // Handlers of ChannelKey and ChannelMouse packets.
  void OnKeyPacket(net::ReceivedPacket& packet);
  void OnMousePacket(net::ReceivedPacket& packet);

  // Releases every key and button the peer left pressed.
  void ReleaseHeldKeys();
  void ReleaseHeldButtons();
  void ReleaseAll() {
    ReleaseHeldKeys();
    ReleaseHeldButtons();
  }
  // The peer no longer holds the input (it took it back, or the connection ended): what it
  // pressed comes up, and its records are refused from here on.
  void PeerInputEnded() {
    state_.PeerHoldsInput = false;
    RefuseWaiting();
    ReleaseAll();
  }
  // The peer's hand-over arrived (PeerHoldsInput is set): the records that came ahead of
  // it are replayed now, in the order they came.
  void ReplayWaiting();
  // Records that came ahead of a hand-over that will not come (this computer gives its
  // input away, or the peer takes back what it never held) are refused.
  void RefuseWaiting();
  std::size_t WaitingCount() const { return waiting_.size(); }

  std::size_t HeldCount() const { return heldKeys_.size() + heldButtons_.size(); }
  // Whether the key with this virtual-key code is down because the peer pressed it.
  bool HoldsKey(std::uint8_t virtualKey) const;
  bool HoldsButton() const { return !heldButtons_.empty(); }
  // While stopped, the peer's records are counted but not replayed: a switch away from
  // this computer has begun, and nothing may be pressed again behind its release.
  void SetStopped(bool stopped) { stopped_ = stopped; }

 private:
  void Inject(const wire::KeyRecord& key);
  void Inject(const wire::MouseRecord& mouse);
  // Whether a record that passed the sharing switches is the peer's to give: while this
  // computer is Local, only while the peer holds its input.
  bool Admitted();
  struct Waiting {
    std::uint64_t at;
    bool isKey;
    wire::KeyRecord key;
    wire::MouseRecord mouse;
  };
  void Wait(Waiting record);
  // Refuses the records that waited longer than a hand-over may lag behind them.
  void DropStale(std::uint64_t now);
  void LogRefusal();

  core::RunState& state_;
  core::Log& log_;
  platform::InputDesk& desk_;
  platform::EventLoop& loop_;
  std::deque<Waiting> waiting_;
  // A key by its position and code; a button by its up flag (and X button number).
  std::set<std::tuple<std::uint8_t, std::uint8_t, bool>> heldKeys_;
  std::set<std::pair<std::uint32_t, std::int32_t>> heldButtons_;
  bool stopped_ = false;
  bool refusalLogged_ = false;
};

}  // namespace tandrel::input
