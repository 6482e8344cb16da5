// What the logic shows in the control panel and the notification icon. The values live
// in the panel model of the run state; Sync() hands the window the model whenever it
// differs from what the window last showed.
#pragma once

#include <string>

#include "core/RunState.h"
#include "platform/Platform.h"

namespace tandrel::app {

inline constexpr const char* HintNotConnected = "Quillmark Tandrel - not connected";
inline constexpr const char* HintConnected = "Quillmark Tandrel - connected";
inline constexpr const char* HintConnectedNotEncrypted = "Quillmark Tandrel - connected (not encrypted)";
inline constexpr const char* CaptionConnectToServer = "Connect to Server";

class PanelPresenter {
 public:
  PanelPresenter(core::RunState& state, platform::PanelWindow& window)
      : state_(state), window_(window) {}

  void ShowNotConnected() { SetTray(0, HintNotConnected); }
  // Says whether the connection up now is sealed: call it again when LinkEncrypted changes.
  void ShowConnected() { SetTray(1, state_.LinkEncrypted ? HintConnected : HintConnectedNotEncrypted); }

  // The client's pairing code ("483 921") into the run state and beside the connect
  // button, while it waits for the server's user to answer; ClearPairingCode hides it.
  void ShowPairingCode(const std::string& code) {
    state_.PairingCode = code;
    state_.Panel.LabelPairingCode =
        code.empty() ? std::string() : "Code " + code + ": connect only if the other computer shows the same code";
    state_.Panel.LabelPairingCodeVisible = !code.empty();
  }
  void ClearPairingCode() { ShowPairingCode({}); }
  // The connect action's caption, which the connect button shows too.
  void SetConnectCaption(const std::string& caption) {
    state_.Panel.ActionConnect.Caption = caption;
    state_.Panel.ButtonConnectCaption = caption;
  }

  // The next Sync refreshes the window even if the model did not change: after a user's
  // action that the logic did not take, the control shows the model's value again.
  void Invalidate() { synced_ = false; }

  void Sync() {
    if (synced_ && state_.Panel == shown_) return;
    shown_ = state_.Panel;
    synced_ = true;
    window_.Refresh(shown_);
  }

  platform::PanelWindow& Window() { return window_; }

 private:
  void SetTray(int image, const char* hint) {
    state_.Panel.TrayImage = image;
    state_.Panel.TrayHint = hint;
  }

  core::RunState& state_;
  platform::PanelWindow& window_;
  core::PanelModel shown_;
  bool synced_ = false;
};

}  // namespace tandrel::app
