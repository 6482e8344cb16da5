// The switch of input focus at the screen edge: the edge check, SwitchFocus (the one
// routine through which every change of focus passes), and a PointerRecord's arrival.
//
// Focus states: Local (FocusLocal set, overlay hidden, the peer's input injected here),
// Forwarding (overlay up, this computer's input captured and sent), Shaded (overlay up
// as a shade only; any local activity returns to Local). While mouse sharing is off here,
// nothing takes this computer to Forwarding: its moves and clicks would go nowhere.
// The peer holds the input here (PeerHoldsInput) from its pointer record that hands its
// input over until the input changes hands again; only then are its keys and moves
// replayed, and only then may it take the input back and so make this computer forward.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/RunState.h"
#include "input/InputCapture.h"
#include "input/InputInjection.h"
#include "net/Transport.h"
#include "platform/Platform.h"

namespace tandrel::input {

// What the focus switch asks of the file transfer and the clipboard. Unset hooks answer
// false or do nothing.
struct FocusHooks {
  std::function<bool()> TargetFolderDialogOpen;
  std::function<bool()> OutgoingFilesRemain;
  std::function<bool()> IncomingTransferRunning;
  std::function<void()> SendClipboardIfChanged;
  // Runs work that the platform starts later (the end of a drag's wait) as an entry point
  // of its own; unset, the work runs directly.
  std::function<void(const std::function<void()>& work)> EntryPoint;
  // The input is this computer's again (every switch that ends Forwarding or Shaded).
  std::function<void()> InputReturned;
};

class FocusSwitch {
 public:
  FocusSwitch(core::RunState& state, net::Transport& transport, platform::Platform& platform,
              InputCapture& capture, InputInjection& injection);
  // A drag still waiting to be taken lets its button go.
  ~FocusSwitch();
  FocusSwitch(const FocusSwitch&) = delete;
  FocusSwitch& operator=(const FocusSwitch&) = delete;

  void SetHooks(FocusHooks hooks) { hooks_ = std::move(hooks); }

  // Once per idle pass and whenever the pointer may have moved, on platforms that let the
  // pointer be read: switches when the pointer stands on an edge facing the peer.
  void EdgeCheck();
  // The pointer reached `edge` at height `y` (virtual-desktop pixels), as the edge check
  // finds it or the platform reports it: switches to the peer that edge faces when
  // everything allows it now. True when this computer switched.
  bool EdgeReached(platform::Edge edge, int y);
  void SwitchFocus(bool sendNotice);
  // Handler of ChannelPointer packets.
  void OnPointerPacket(net::ReceivedPacket& packet);

 private:
  // Releases the modifiers held down here; returns those this computer's own user holds.
  std::vector<std::size_t> ReleaseModifiers();
  void SendPointerRecord();
  void PressOnPeer(const std::vector<std::size_t>& modifiers);
  // Whether an edge switch may happen now, wherever the pointer stands: no dialog or
  // transfer holds it back, a peer is there, the input is here and not held off.
  bool MaySwitch() const;
  // Whether an edge switch now would give this computer's own input away while mouse
  // sharing is off here.
  bool WouldStrandOwnInput() const;
  // The peer's button held here as this computer goes Shaded: let go once the overlay has
  // taken the drag it may hold, or at once when there is none.
  void HandBackHeldDrag();
  void EndHeldDrag();
  bool Hook(const std::function<bool()>& hook) const { return hook && hook(); }

  core::RunState& state_;
  net::Transport& transport_;
  platform::Platform& platform_;
  InputCapture& capture_;
  InputInjection& injection_;
  FocusHooks hooks_;
  bool dragWaiting_ = false;
  // The platform may answer a drag's wait after this object has gone: the answer then
  // finds this expired.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tandrel::input
