// Capture while the focus is away: this computer's raw mouse and keyboard become
// KeyRecords and MouseRecords for the peer (pure moves unsequenced, everything else
// reliable), and local activity on the shading overlay takes the focus back.
//
// A held key repeats as a keyboard repeats it: the peer receives the press again at this
// keyboard's repeat rate, since the raw events here carry no repeats of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/RunState.h"
#include "net/Transport.h"
#include "platform/Platform.h"
#include "wire/KeyRecord.h"
#include "wire/MouseRecord.h"

namespace tandrel::input {

// A wheel hold lasts this many idle passes after the last raw wheel event.
inline constexpr std::uint32_t WheelHoldStart = 1u << 27;

class InputCapture {
 public:
  InputCapture(core::RunState& state, net::Transport& transport, platform::Platform& platform);

  // SwitchFocus, as the capture needs it to give the focus back.
  // Called when a raw wheel turn starts a wheel hold, which the idle pass then ages.
  void SetWheelHeld(std::function<void()> wheelHeld) { wheelHeld_ = std::move(wheelHeld); }
  void SetSwitchFocus(std::function<void(bool sendNotice)> switchFocus) {
    switchFocus_ = std::move(switchFocus);
  }

  // Starts raw capture unless the overlay is only a shade.
  void RegisterRawInput();
  // The overlay went away: capture ends.
  void FormHide();
  // End of each idle pass.
  void AgeWheelHolds();

  // One raw event of this computer's devices.
  void OnRawInput(const platform::RawInput& input);

  // Local activity on the overlay itself.
  void FormKeyDown();
  void FormMouseDown();
  void FormMouseMove();
  void FormMouseWheel(int delta);
  void FormMouseWheelHorz(int delta);

  // The records as the raw events map to them. A key that types a character of its own
  // becomes a character record, with the whole code point where both sides announced
  // `wholeCodePoints`; none where the record cannot carry the character.
  static std::optional<wire::KeyRecord> BuildKeyRecord(const platform::RawKeyboard& raw,
                                                       bool wholeCodePoints = false);
  // Sets the matching wheel hold in `state` when a wheel turn is carried.
  static wire::MouseRecord BuildMouseRecord(const platform::RawMouse& raw, core::RunState& state);

 private:
  void ReturnOnLocalActivity();
  void Send(const wire::MouseRecord& mouse);
  void SendKey(const wire::KeyRecord& key);
  void RepeatHeldKey();

  core::RunState& state_;
  net::Transport& transport_;
  platform::Platform& platform_;
  std::function<void(bool)> switchFocus_;
  std::function<void()> wheelHeld_;

  // The key that repeats while held, and the timer that repeats it.
  wire::KeyRecord repeating_{};
  std::unique_ptr<platform::Timer> repeatTimer_;
  int repeatIntervalMs_ = 0;
};

}  // namespace tandrel::input
