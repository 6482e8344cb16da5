// Raw input to records, and the overlay's own handlers.
#include "input/InputCapture.h"

#include <algorithm>

#include "wire/PeerExtension.h"

namespace tandrel::input {

namespace {
using platform::RawMouse;

// A record has a single data field, so a wheel turn and an extra button cannot share one.
struct DataEvent {
  std::uint16_t rawBit;
  std::uint32_t flag;
  std::int32_t data;  // 0: the wheel delta
};
// Tested in this order; only the first present is carried.
constexpr DataEvent DataEvents[] = {
    {RawMouse::Wheel, wire::MouseEventWheel, 0},
    {RawMouse::HWheel, wire::MouseEventHWheel, 0},
    {RawMouse::Button4Down, wire::MouseEventXDown, wire::MouseXButton1},
    {RawMouse::Button5Down, wire::MouseEventXDown, wire::MouseXButton2},
    {RawMouse::Button4Up, wire::MouseEventXUp, wire::MouseXButton1},
    {RawMouse::Button5Up, wire::MouseEventXUp, wire::MouseXButton2},
};
// The six plain button bits, each raw bit giving the flag one place higher.
constexpr std::uint16_t PlainButtonBits = 0x003F;
}  // namespace

InputCapture::InputCapture(core::RunState& state, net::Transport& transport,
                           platform::Platform& platform)
    : state_(state),
      transport_(transport),
      platform_(platform),
      repeatTimer_(platform.Loop().CreateTimer(1000, false, [this] { RepeatHeldKey(); })) {}

// ReturnOnLocalInput must be settled before this call, as SwitchFocus does. While it is set, the
// overlay's own handlers notice local activity instead of raw capture.
void InputCapture::RegisterRawInput() {
  if (state_.ReturnOnLocalInput) return;
  state_.RawInputRegistered =
      platform_.Input().StartCapture([this](const platform::RawInput& input) { OnRawInput(input); });
}

// The repeat is stopped before the early return, so a key still held when the focus comes back
// does not go on repeating at the peer, whether or not capture had started.
void InputCapture::FormHide() {
  repeatTimer_->SetEnabled(false);
  if (!state_.RawInputRegistered) return;
  platform_.Input().StopCapture();
  state_.RawInputRegistered = false;
}

// Each call halves the holds until they reach 0: a hold of 4 goes to 2, 1, 0. Until then the
// overlay's wheel handlers send nothing, since a raw event has just carried the turn.
void InputCapture::AgeWheelHolds() {
  state_.RawWheelHold >>= 1;
  state_.RawHWheelHold >>= 1;
}

std::optional<wire::KeyRecord> InputCapture::BuildKeyRecord(const platform::RawKeyboard& raw,
                                                            bool wholeCodePoints) {
  const bool released = (raw.flags & platform::RawKeyboard::Break) != 0;
  if (raw.character != 0) return wire::CharacterKeyRecord(raw.character, released, wholeCodePoints);
  wire::KeyRecord key{};
  key.VirtualKey = static_cast<std::uint8_t>(raw.virtualKey & 0xFF);
  key.ScanCode = static_cast<std::uint8_t>(raw.makeCode & 0xFF);
  if ((raw.flags & platform::RawKeyboard::Break) != 0) key.KeyFlags |= wire::KeyEventKeyUp;
  if ((raw.flags & platform::RawKeyboard::E0) != 0) key.KeyFlags |= wire::KeyEventExtendedKey;
  return key;
}

// Besides building the record this sets the wheel holds in `state`. A result with no flags means
// there is nothing to send.
wire::MouseRecord InputCapture::BuildMouseRecord(const RawMouse& raw, core::RunState& state) {
  wire::MouseRecord mouse{};
  if (raw.lastX != 0 || raw.lastY != 0) {
    mouse.MouseFlags = wire::MouseEventMove;
    mouse.DX = raw.lastX;
    mouse.DY = raw.lastY;
  }
  for (const DataEvent& event : DataEvents) {
    if ((raw.buttonFlags & event.rawBit) == 0) continue;
    mouse.MouseFlags |= event.flag;
    mouse.MouseData = event.data != 0 ? event.data : raw.buttonData;
    if (event.rawBit == RawMouse::Wheel) state.RawWheelHold = WheelHoldStart;
    if (event.rawBit == RawMouse::HWheel) state.RawHWheelHold = WheelHoldStart;
    break;
  }
  // Several buttons may change in one event, and the shift carries them all: left down 0x0001
  // becomes 0x0002, right up 0x0008 becomes 0x0010. The mask keeps wheel and extra-button bits
  // out, as the table above has dealt with them.
  mouse.MouseFlags |= static_cast<std::uint32_t>(raw.buttonFlags & PlainButtonBits) << 1;
  return mouse;
}

// Only pure motion may be lost, which costs a small step of the pointer. Motion combined with a
// button or wheel goes reliably, because a lost button release would leave the button down at the
// peer.
void InputCapture::Send(const wire::MouseRecord& mouse) {
  const auto bytes = wire::Encode(mouse);
  if (mouse.MouseFlags == wire::MouseEventMove)
    transport_.SendUnsequenced(net::ChannelMouse, bytes);
  else
    transport_.SendReliable(net::ChannelMouse, bytes);
}

void InputCapture::OnRawInput(const platform::RawInput& input) {
  switch (input.kind) {
    case platform::RawInput::Kind::Keyboard:
      if (!state_.FocusLocal && state_.ShareKey) {
        const bool wholeCodePoints = (state_.PeerCapabilities & wire::CapabilityUnicodeKeys) != 0;
        // A character the peer's records cannot carry is not sent: better nothing than
        // another character.
        if (const auto key = BuildKeyRecord(input.keyboard, wholeCodePoints)) SendKey(*key);
      } else if (!state_.FocusLocal && state_.ReturnOnLocalInput) {
        switchFocus_(false);
      }
      break;
    case platform::RawInput::Kind::Mouse:
      if (input.mouse.absolute && !state_.FocusLocal) {
        switchFocus_(true);  // absolute input takes the focus back and tells the peer
      } else if (!state_.FocusLocal && state_.ShareMouse) {
        const wire::MouseRecord mouse = BuildMouseRecord(input.mouse, state_);
        if (mouse.MouseFlags != 0) Send(mouse);
        if ((mouse.MouseFlags & (wire::MouseEventWheel | wire::MouseEventHWheel)) != 0 && wheelHeld_) wheelHeld_();
      }
      break;
    case platform::RawInput::Kind::Other:
      if (!state_.FocusLocal) switchFocus_(true);
      break;
  }
}

void InputCapture::SendKey(const wire::KeyRecord& key) {
  transport_.SendReliable(net::ChannelKey, wire::Encode(key));
  const bool released = (key.KeyFlags & wire::KeyEventKeyUp) != 0;
  if (!released) {
    // The newest key pressed is the one that repeats, as on any keyboard.
    int delayMs = 0;
    repeatTimer_->SetEnabled(false);
    if (!platform_.Input().KeyRepeat(delayMs, repeatIntervalMs_)) return;
    repeating_ = key;
    repeatTimer_->SetInterval(std::max(delayMs, 1));
    repeatTimer_->SetEnabled(true);
  } else if (key.ScanCode == repeating_.ScanCode && key.VirtualKey == repeating_.VirtualKey &&
             key.Reserved == repeating_.Reserved &&
             (key.KeyFlags & wire::KeyEventExtendedKey) == (repeating_.KeyFlags & wire::KeyEventExtendedKey)) {
    repeatTimer_->SetEnabled(false);
  }
}

// Focus and key sharing can change while a key is held, so both are checked again at each tick.
void InputCapture::RepeatHeldKey() {
  if (state_.FocusLocal || !state_.ShareKey) {
    repeatTimer_->SetEnabled(false);
    return;
  }
  transport_.SendReliable(net::ChannelKey, wire::Encode(repeating_));
  // The first tick comes after the delay, the rest at the interval: with 500 and 33 ms, ticks fall
  // at about 500, 533 and 566 ms. The comparison avoids setting the timer again when nothing
  // changes.
  if (repeatTimer_->Interval() != std::max(repeatIntervalMs_, 1)) repeatTimer_->SetInterval(std::max(repeatIntervalMs_, 1));
}

void InputCapture::ReturnOnLocalActivity() {
  if (!state_.FocusLocal && state_.ReturnOnLocalInput) switchFocus_(false);
}

void InputCapture::FormKeyDown() { ReturnOnLocalActivity(); }
void InputCapture::FormMouseDown() { ReturnOnLocalActivity(); }
void InputCapture::FormMouseMove() { ReturnOnLocalActivity(); }

// The overlay's own wheel events stand in for raw capture where it is not running; while
// it runs, the raw events carry every turn (the two arrive on separate connections here,
// in no fixed order, so the wheel hold alone could not keep a turn from going twice).
void InputCapture::FormMouseWheel(int delta) {
  // The turn that ends the shaded state is used up by the switch and is not sent to the peer.
  if (!state_.FocusLocal && state_.ReturnOnLocalInput) {
    switchFocus_(false);
  } else if (state_.RawWheelHold == 0 && !state_.RawInputRegistered) {
    transport_.SendReliable(net::ChannelMouse, wire::Encode(wire::MouseRecord{wire::MouseEventWheel, 0, 0, delta}));
  }
}

// The horizontal wheel has a hold of its own, so a recent vertical turn does not suppress it.
void InputCapture::FormMouseWheelHorz(int delta) {
  if (state_.RawHWheelHold == 0 && !state_.RawInputRegistered)
    transport_.SendReliable(net::ChannelMouse, wire::Encode(wire::MouseRecord{wire::MouseEventHWheel, 0, 0, delta}));
}

}  // namespace tandrel::input
