// Injection of the peer's input, and the release of what it left pressed.
#include "input/InputInjection.h"

#include <algorithm>
#include <vector>

#include "wire/PeerExtension.h"

namespace tandrel::input {

namespace {
// Turns the peer's key and mouse packets into input on this desk and remembers what is down. A
// packet is decoded, checked against the handshake and the sharing switches, then put to Admitted:
// a record refused there is queued by Wait, an admitted one goes on to Inject. ReplayWaiting puts
// the queue through the same checks later. Inject keeps the held sets, which ReleaseHeldKeys and
// ReleaseHeldButtons turn into up records.
struct ButtonPair {
  std::uint32_t down;
  std::uint32_t up;
};
constexpr ButtonPair PlainButtons[] = {
    {wire::MouseEventLeftDown, wire::MouseEventLeftUp},
    {wire::MouseEventRightDown, wire::MouseEventRightUp},
    {wire::MouseEventMiddleDown, wire::MouseEventMiddleUp},
};
}  // namespace

InputInjection::InputInjection(core::RunState& state, core::Log& log, platform::InputDesk& desk,
                               platform::EventLoop& loop)
    : state_(state), log_(log), desk_(desk), loop_(loop) {}

// Answering yes also rearms the log line, so the first refusal after an admitted record is written
// again.
bool InputInjection::Admitted() {
  // With the overlay up the records only tell that the peer's input came (RemoteInputSeen);
  // they are not replayed either way.
  if (!state_.FocusLocal || state_.PeerHoldsInput) {
    refusalLogged_ = false;
    return true;
  }
  return false;
}

void InputInjection::LogRefusal() {
  if (refusalLogged_) return;
  refusalLogged_ = true;
  log_.LogLine("Input from the other computer refused: it does not hold the input");
}

void InputInjection::DropStale(std::uint64_t now) {
  // Records stand in order of arrival, so the loop can stop at the first one young enough. One
  // exactly 500 ms old stays, one of 501 ms goes.
  while (!waiting_.empty() && now - waiting_.front().at > AheadOfHandOverMs) {
    waiting_.pop_front();
    LogRefusal();
  }
}

void InputInjection::Wait(Waiting record) {
  DropStale(record.at);
  if (waiting_.size() >= AheadOfHandOverRecords) {
    waiting_.pop_front();
    LogRefusal();
  }
  waiting_.push_back(record);
}

void InputInjection::RefuseWaiting() {
  if (waiting_.empty()) return;
  waiting_.clear();
  LogRefusal();
}

void InputInjection::ReplayWaiting() {
  if (waiting_.empty()) return;
  DropStale(loop_.TickCount());
  // The queue is left as it is when the peer still does not hold the input, so a later hand-over
  // can replay it.
  if (!Admitted()) return;
  // The queue is taken out whole before anything is injected, so the loop walks a list that
  // nothing else changes.
  const auto records = std::move(waiting_);
  waiting_.clear();
  for (const Waiting& record : records) {
    // The switches are those of now: one turned off meanwhile keeps its records out.
    if (!state_.HandshakeDone || !(record.isKey ? state_.ShareKey : state_.ShareMouse)) continue;
    state_.RemoteInputSeen = true;
    if (!state_.FocusLocal || stopped_) continue;
    if (record.isKey)
      Inject(record.key);
    else
      Inject(record.mouse);
  }
}

void InputInjection::OnKeyPacket(net::ReceivedPacket& packet) {
  wire::KeyRecord key;
  const bool complete = wire::Decode(packet.Bytes(), key);
  // Released before the first return, so a packet that is turned down is given back too; from here
  // on only the decoded copy is used.
  packet.Release();
  if (!complete || !state_.HandshakeDone || !state_.ShareKey) return;
  if (!Admitted()) {
    Wait({loop_.TickCount(), true, key, {}});
    return;
  }
  state_.RemoteInputSeen = true;
  if (state_.FocusLocal && !stopped_) Inject(key);
}

void InputInjection::OnMousePacket(net::ReceivedPacket& packet) {
  wire::MouseRecord mouse;
  const bool complete = wire::Decode(packet.Bytes(), mouse);
  packet.Release();
  if (!complete || !state_.HandshakeDone || !state_.ShareMouse) return;
  if (!Admitted()) {
    Wait({loop_.TickCount(), false, {}, mouse});
    return;
  }
  state_.RemoteInputSeen = true;
  if (state_.FocusLocal && !stopped_) Inject(mouse);
}

bool InputInjection::HoldsKey(std::uint8_t virtualKey) const {
  return std::any_of(heldKeys_.begin(), heldKeys_.end(),
                     [virtualKey](const auto& key) { return std::get<0>(key) == virtualKey; });
}

void InputInjection::Inject(const wire::KeyRecord& key) {
  if (wire::IsCharacterRecord(key)) {
    // The character is typed whole at the press (a held one again at each repeat the
    // peer sends), so nothing is left down for a release to let go.
    const bool wholeCodePoints = (state_.PeerCapabilities & wire::CapabilityUnicodeKeys) != 0;
    const auto character = wire::CharacterOfRecord(key, wholeCodePoints);
    if (character && (key.KeyFlags & wire::KeyEventKeyUp) == 0) desk_.InjectCharacter(*character);
    return;
  }
  desk_.InjectKey(key);
  // Press and release must give the same id, so the key-up bit stays out of it and only the
  // extended bit is kept.
  const auto id = std::make_tuple(key.VirtualKey, key.ScanCode, (key.KeyFlags & wire::KeyEventExtendedKey) != 0);
  if ((key.KeyFlags & wire::KeyEventKeyUp) != 0)
    heldKeys_.erase(id);
  else
    heldKeys_.insert(id);
}

void InputInjection::Inject(const wire::MouseRecord& mouse) {
  desk_.InjectMouse(mouse);
  for (const ButtonPair& button : PlainButtons) {
    // A button is stored by the flag that will release it, with data 0, so that the erase below
    // finds the same pair.
    if ((mouse.MouseFlags & button.down) != 0) heldButtons_.insert({button.up, 0});
    if ((mouse.MouseFlags & button.up) != 0) heldButtons_.erase({button.up, 0});
  }
  // The X buttons share one pair of flags; MouseData tells them apart and has to be part of the
  // entry.
  if ((mouse.MouseFlags & wire::MouseEventXDown) != 0) heldButtons_.insert({wire::MouseEventXUp, mouse.MouseData});
  if ((mouse.MouseFlags & wire::MouseEventXUp) != 0) heldButtons_.erase({wire::MouseEventXUp, mouse.MouseData});
}

void InputInjection::ReleaseHeldKeys() {
  // The parentheses matter: braces would make a vector of the two iterators. The copy lets the set
  // be emptied before the up records go out.
  const auto held = std::vector(heldKeys_.begin(), heldKeys_.end());
  heldKeys_.clear();
  for (const auto& [virtualKey, scanCode, extended] : held) {
    wire::KeyRecord up{};
    up.VirtualKey = virtualKey;
    up.ScanCode = scanCode;
    up.KeyFlags = wire::KeyEventKeyUp | (extended ? wire::KeyEventExtendedKey : 0u);
    desk_.InjectKey(up);
  }
}

void InputInjection::ReleaseHeldButtons() {
  const auto held = std::vector(heldButtons_.begin(), heldButtons_.end());
  heldButtons_.clear();
  for (const auto& [upFlag, data] : held) desk_.InjectMouse(wire::MouseRecord{upFlag, 0, 0, data});
}

}  // namespace tandrel::input
