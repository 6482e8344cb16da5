// Replaying the peer's keys and mouse on this computer while it holds the focus, and
// keeping count of what it pressed: whatever the peer pressed and did not release yet is
// released here when this computer stops replaying the peer's input, so no key or button
// stays down after a hand-over, a lost connection or a sharing switch turned off.
//
// A peer's records are replayed only while it holds this computer's input (PeerHoldsInput,
// kept by FocusSwitch): at any other moment this computer's own user works here, and a
// record is refused with a log line (once until the peer next holds the input).
#pragma once

#include <cstdint>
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
  InputInjection(core::RunState& state, core::Log& log, platform::InputDesk& desk);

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
    ReleaseAll();
  }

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

  core::RunState& state_;
  core::Log& log_;
  platform::InputDesk& desk_;
  // A key by its position and code; a button by its up flag (and X button number).
  std::set<std::tuple<std::uint8_t, std::uint8_t, bool>> heldKeys_;
  std::set<std::pair<std::uint32_t, std::int32_t>> heldButtons_;
  bool stopped_ = false;
  bool refusalLogged_ = false;
};

}  // namespace tandrel::input
