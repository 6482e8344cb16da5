// The edge check, SwitchFocus and the PointerRecord's arrival.
#include "input/FocusSwitch.h"

#include <algorithm>

#include "input/KeyMap.h"
#include "wire/PointerRecord.h"

namespace tandrel::input {

namespace {
constexpr std::uint32_t HoldoffStart = 4;
// Absolute X of the entry point, 256 units inside the edge that faces the sender.
constexpr std::int32_t EntryLeft = 256;
constexpr std::int32_t EntryRight = 65279;
constexpr int KeepInsidePixels = 10;
// How long a drag held by the peer's button may take to come to the overlay after it goes
// up, and to be taken there (its data read from the program that drags): long enough for
// a busy file manager, short enough that a button held without a drag (text being
// selected) is not noticed to come up late.
constexpr int HeldDragComesWithinMs = 400;
constexpr int HeldDragTakenWithinMs = 2000;

struct Modifier {
  std::uint8_t virtualKey;
  std::uint8_t scanCode;
  std::uint32_t flags;
};
// Released, in this order, at every switch.
constexpr Modifier Modifiers[] = {
    {0xA0, 0x2A, wire::KeyEventKeyUp},                              // left Shift
    {0xA1, 0x36, wire::KeyEventKeyUp},                              // right Shift
    {0xA2, 0x1D, wire::KeyEventKeyUp},                              // left Ctrl
    {0xA3, 0x1D, wire::KeyEventKeyUp | wire::KeyEventExtendedKey},  // right Ctrl
    {0xA4, 0x38, wire::KeyEventKeyUp},                              // left Alt
    {0xA5, 0x38, wire::KeyEventKeyUp | wire::KeyEventExtendedKey},  // right Alt
};
}  // namespace

FocusSwitch::FocusSwitch(core::RunState& state, net::Transport& transport,
                         platform::Platform& platform, InputCapture& capture,
                         InputInjection& injection)
    : state_(state),
      transport_(transport),
      platform_(platform),
      capture_(capture),
      injection_(injection) {}

FocusSwitch::~FocusSwitch() { EndHeldDrag(); }

void FocusSwitch::EdgeCheck() {
  // Where the platform reports the edges, the position cannot be read.
  if (platform_.Input().ReportsEdges()) return;
  // The gate first: reading the pointer is a round trip to the display.
  if (!MaySwitch()) return;
  int x = 0;
  int y = 0;
  if (!platform_.Input().PointerPosition(x, y)) x = y = 0;
  const platform::Rect desk = platform_.System().VirtualDesktop();
  const int right = desk.left + desk.width;  // one past the last column
  if (x == right - 1 && EdgeReached(platform::Edge::Right, y)) return;
  if (x == desk.left) EdgeReached(platform::Edge::Left, y);
}

bool FocusSwitch::MaySwitch() const {
  if (Hook(hooks_.TargetFolderDialogOpen) || Hook(hooks_.OutgoingFilesRemain) ||
      Hook(hooks_.IncomingTransferRunning))
    return false;
  if (transport_.CurrentPeer == nullptr || !state_.FocusLocal) return false;
  if (state_.SwitchHoldoff != 0 && !state_.Panel.CheckBoxNoWait) return false;
  return !WouldStrandOwnInput();
}

bool FocusSwitch::EdgeReached(platform::Edge edge, int y) {
  if (!MaySwitch()) return false;
  const platform::Rect desk = platform_.System().VirtualDesktop();
  const bool inBand = y > state_.BorderMargin && y < desk.height - state_.BorderMargin;
  if (!inBand) return false;

  const bool right = edge == platform::Edge::Right;
  if (state_.IsServer) {
    ENetPeer* facing = right ? transport_.RightPeer : transport_.LeftPeer;
    if (facing == nullptr) return false;
    transport_.CurrentPeer = facing;
  } else if (!(right ? state_.OnLeft : state_.OnRight)) {
    // A client's server stands on the side opposite to the client's own.
    return false;
  }
  state_.SwitchY = y;
  SwitchFocus(true);
  return !state_.FocusLocal;
}

std::vector<std::size_t> FocusSwitch::ReleaseModifiers() {
  platform::InputDesk& desk = platform_.Input();
  std::vector<std::uint8_t> virtualKeys;
  for (const Modifier& key : Modifiers) virtualKeys.push_back(key.virtualKey);
  // One look at the keyboard for all of them: a round trip each would hold the crossing.
  const std::vector<bool> held = desk.KeysDown(virtualKeys);
  std::vector<std::size_t> own;
  for (std::size_t i = 0; i < std::size(Modifiers); ++i) {
    const Modifier& key = Modifiers[i];
    if (!held[i]) continue;
    if (!injection_.HoldsKey(key.virtualKey)) own.push_back(i);
    desk.InjectKey(wire::KeyRecord{key.virtualKey, key.scanCode, 0, key.flags});
  }
  return own;
}

// A modifier the user holds while the pointer crosses (Ctrl held, then V over there) is
// pressed on the peer too; its release follows from the capture when the user lets go.
void FocusSwitch::PressOnPeer(const std::vector<std::size_t>& modifiers) {
  for (const std::size_t i : modifiers) {
    const Modifier& key = Modifiers[i];
    // The right Alt key goes as the plain right Alt: whether it is AltGr here is the
    // layout's, which the keyboard's state does not tell (VkRMenu names AltGr over there).
    const std::uint8_t virtualKey = key.virtualKey == VkRMenu ? VkMenu : key.virtualKey;
    const wire::KeyRecord press{virtualKey, key.scanCode, 0,
                                static_cast<std::uint32_t>(key.flags & ~wire::KeyEventKeyUp)};
    transport_.SendReliable(net::ChannelKey, wire::Encode(press));
  }
}

void FocusSwitch::SwitchFocus(bool sendNotice) {
  // A switch while a drag is still waiting to be taken: the button comes up now.
  EndHeldDrag();
  state_.SwitchHoldoff = HoldoffStart;
  const std::vector<std::size_t> heldModifiers = ReleaseModifiers();
  if (Hook(hooks_.TargetFolderDialogOpen)) return;

  const bool wasForwarding = !state_.FocusLocal && !state_.ReturnOnLocalInput;
  state_.ReturnOnLocalInput = state_.FocusLocal && sendNotice && state_.RemoteInputSeen;
  const bool forwarding = state_.FocusLocal && !state_.ReturnOnLocalInput;
  platform::Overlay& overlay = platform_.CaptureOverlay();
  if (state_.FocusLocal) {
    // This computer stops replaying the peer's input from here on, including what the
    // nested turn of the loop below receives; what the peer pressed is released last, so
    // nothing can be pressed again behind the release.
    injection_.SetStopped(true);
    overlay.Show(platform_.System().VirtualDesktop(), !state_.ReturnOnLocalInput);
    platform_.Loop().ProcessMessages();
    capture_.RegisterRawInput();
    injection_.ReleaseHeldKeys();
    if (state_.ReturnOnLocalInput && injection_.HoldsButton())
      HandBackHeldDrag();
    else
      injection_.ReleaseHeldButtons();
  } else {
    overlay.Hide();
    capture_.FormHide();
  }
  state_.FocusLocal = !state_.FocusLocal;
  // Every switch moves the input away from the peer, but one: this computer takes its input
  // back from Forwarding and says so, upon which the peer forwards its own input here.
  state_.PeerHoldsInput = state_.FocusLocal && sendNotice && wasForwarding;
  // Records that waited for a hand-over of the peer's will not see one: this computer
  // gives its input away.
  if (!state_.FocusLocal) injection_.RefuseWaiting();
  injection_.SetStopped(false);
  state_.RemoteInputSeen = false;
  if (state_.FocusLocal && hooks_.InputReturned) hooks_.InputReturned();
  if (!sendNotice) return;

  SendPointerRecord();
  if (forwarding && state_.ShareKey) PressOnPeer(heldModifiers);
  if (state_.ShareClip) {
    // The pointer record leaves now, ahead of the clipboard. Without waiting for an
    // answer: the input that follows the crossing must not wait on the network.
    transport_.ServiceNetwork(0);
    if (hooks_.SendClipboardIfChanged) hooks_.SendClipboardIfChanged();
  }
}

// The peer's user drags something on this computer with the peer's mouse and carries it
// over the edge: their button comes up on their own desktop, and its release never reaches
// this one. So this computer ends the drag itself, on its own overlay: the overlay takes
// the drag, the button comes up there, and the dropped files are offered to the peer as
// for any drop. A button held without a drag comes up as before.
void FocusSwitch::HandBackHeldDrag() {
  dragWaiting_ = true;
  const std::weak_ptr<int> alive = lifetime_;
  platform_.CaptureOverlay().TakeHeldDrag(HeldDragComesWithinMs, HeldDragTakenWithinMs, [this, alive](bool) {
    if (alive.expired()) return;
    if (hooks_.EntryPoint)
      hooks_.EntryPoint([this] { EndHeldDrag(); });
    else
      EndHeldDrag();
  });
}

void FocusSwitch::EndHeldDrag() {
  if (!dragWaiting_) return;
  dragWaiting_ = false;
  injection_.ReleaseHeldButtons();
}

void FocusSwitch::SendPointerRecord() {
  wire::PointerRecord record{};
  record.HandOver = state_.FocusLocal ? 0 : 1;
  record.ClipFollows = state_.ShareClip ? 1 : 0;
  if (state_.SwitchY == wire::NoHeight) {
    record.Y = wire::NoHeight;
  } else {
    const std::int64_t height = platform_.System().VirtualDesktop().height;
    // 64-bit, so a desktop taller than 32767 pixels cannot overflow the product.
    record.Y = height > 1 ? static_cast<std::int32_t>(static_cast<std::int64_t>(state_.SwitchY) * 65535 / (height - 1))
                          : 0;
  }
  transport_.SendReliable(net::ChannelPointer, wire::Encode(record));
}

void FocusSwitch::OnPointerPacket(net::ReceivedPacket& packet) {
  wire::PointerRecord record;
  const bool complete = wire::Decode(packet.Bytes(), record);
  ENetPeer* sender = packet.Peer();
  packet.Release();
  state_.LastPointerTime = platform_.Loop().TickCount();
  if (!complete) return;

  if (state_.IsServer) {
    state_.SenderIsLeft = sender == transport_.LeftPeer;
    // Only an admitted client becomes the one input goes to.
    if (sender == transport_.LeftPeer || sender == transport_.RightPeer) transport_.CurrentPeer = sender;
  }
  if (!state_.HandshakeDone) return;

  const bool handOver = record.HandOver != 0;
  state_.SwitchY = record.Y;
  // A hand-over between the two: the peer gives its input away (here it comes out of the
  // shade or goes Local, or it was Local already), or takes back the input it held here.
  // The peer's clipboard follows it.
  if (handOver || state_.PeerHoldsInput) {
    state_.PeerClipboardDue = true;
    state_.PeerHandOverTime = state_.LastPointerTime;
  }
  const bool cameFromOverThere = state_.FocusLocal || state_.ReturnOnLocalInput;
  // Every crossing places the pointer, the first after connecting included (this
  // computer is Local then already).
  if (handOver) {
    const bool enterFromLeft = state_.IsServer ? state_.SenderIsLeft : !state_.OnLeft;
    if (platform_.Input().ReportsEdges()) {
      // The platform alone knows where the pointer is: it places it, or has the capture
      // end there. The height is the peer's word, held to the range it may take.
      const std::int32_t y = record.Y == wire::NoHeight ? wire::NoHeight : std::clamp(record.Y, 0, 65535);
      platform_.Input().EnterAt(enterFromLeft ? platform::Edge::Left : platform::Edge::Right, y);
    } else if (record.Y != wire::NoHeight) {
      platform_.Input().InjectMouse(wire::MouseRecord{
          wire::MouseEventMove | wire::MouseEventVirtualDesk | wire::MouseEventAbsolute,
          enterFromLeft ? EntryLeft : EntryRight, record.Y, 0});
    } else {
      int x = 0;
      int y = 0;
      if (!platform_.Input().PointerPosition(x, y)) x = y = 0;
      const platform::Rect desk = platform_.System().VirtualDesktop();
      const int right = desk.left + desk.width;
      if (x > right - KeepInsidePixels) {
        platform_.Input().SetPointerPosition(right - KeepInsidePixels, y);
      } else if (x < desk.left + KeepInsidePixels) {
        platform_.Input().SetPointerPosition(desk.left + KeepInsidePixels, y);
      }
    }
  }
  if (state_.FocusLocal != handOver) {
    // The peer took its input back: this computer would forward its own from here on. Only
    // input the peer held here is its to take back: at any other moment this computer's own
    // user works here, and the record would take their input away.
    if (state_.FocusLocal && (!state_.ShareMouse || !state_.PeerHoldsInput)) {
      injection_.PeerInputEnded();
      return;
    }
    SwitchFocus(false);
  }
  // The peer holds the input here when it gave its own away while this computer was Local
  // or shaded; given back while this computer forwarded, the input is this user's again.
  if (handOver && state_.FocusLocal && cameFromOverThere) {
    state_.PeerHoldsInput = true;
    injection_.ReplayWaiting();
  }
}

bool FocusSwitch::WouldStrandOwnInput() const {
  // Without mouse sharing this computer's moves and clicks never leave it: forwarding the
  // rest would hide its pointer under the overlay with nothing to bring it back but the
  // other computer's own mouse. Handing the peer's input back (it moved the pointer here)
  // still goes on, or the peer's user would be the one left without a way back.
  return !state_.ShareMouse && !state_.RemoteInputSeen;
}

}  // namespace tandrel::input
