// The handlers of the control panel and its notification icon: showing and hiding,
// the sides, the sharing switches and the shared options. Each option handler stores the
// value, marks the settings changed and tells the other computer.
//
// Setting a control from outside (a control message, start-up) goes through the Set…
// functions: a control set to the value it already shows raises nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/Autostart.h"
#include "app/KeepAlivePace.h"
#include "app/PanelPresenter.h"
#include "app/SettingsStore.h"
#include "core/RunState.h"
#include "net/ControlMessages.h"
#include "platform/Platform.h"

namespace tandrel::app {

inline constexpr const char* NoKnownServers =
    "This computer knows no server yet: a server becomes known at the first encrypted connection.";

// How the known-servers list shows one server: its address, as one line of readable text,
// and the first 8 bytes of its key in hexadecimal digits, grouped by four.
std::string KnownServerLine(const core::KnownServerKey& server);

inline constexpr const char* TrayNotice =
    "Quillmark Tandrel has been minimized to the system notification area on the taskbar!";

class ControlPanel {
 public:
  ControlPanel(core::RunState& state, PanelPresenter& panel, net::ControlMessages& control,
               SettingsStore& settings, platform::Platform& platform);

  // Told when a sharing switch of this computer goes off (keys, buttons): what the peer
  // left pressed here is released.
  void SetSharingStopped(std::function<void(bool keys, bool buttons)> handler) {
    sharingStopped_ = std::move(handler);
  }

  // The keep-alive timer, whose pace quickens while the tray notice is open.
  void SetKeepAlivePace(KeepAlivePace* pace) { keepAlive_ = pace; }

  void ActionShowExecute();
  void ButtonCloseClick();
  void ButtonInfoClick();
  void FormShow();
  void FormHide();

  void RadioButtonLeftClick();
  void RadioButtonRightClick();
  void ActionSwapSidesExecute();

  void ActionShareMouseExecute(bool checked);
  void ActionShareKeyboardExecute(bool checked);
  void ActionShareClipboardExecute(bool checked);
  void ActionCustomClipExecute(bool checked);
  void ActionVideoShareExecute(bool checked);
  // "Start at Login": writes or removes the user's autostart entry.
  void ActionStartAtLoginExecute(bool checked);

  // The spin boxes and the overwrite group, set by the user or from outside. The value
  // is shown clamped to the control's range; only a change runs the handler.
  void SetSpinEditBorder(std::int32_t value);
  void SetSpinEditGreyOut(std::int32_t value);
  void SetSpinEditClip(std::int32_t value);
  void SetRadioGroupOverwrite(std::int32_t index);

  void CheckBoxNonLocalClick(bool checked);
  void CheckBoxNoWaitClick(bool checked);
  // "Encrypted connections only".
  void CheckBoxEncryptedOnlyClick(bool checked);
  // "Known Servers...": lists the servers this client paired with and forgets those the
  // user picks, so that a reinstalled server can be paired again.
  void ButtonKnownServersClick();

  // The settings into the controls at start; this raises nothing.
  void PutSettingsIntoControls();

 private:
  void SpinEditBorderChange();
  void SpinEditGreyOutChange();
  void SpinEditClipChange();
  void RadioGroupOverwriteSelectionChanged();
  void SetOverlayOpacity();
  Autostart UserAutostart() const;

  core::RunState& state_;
  PanelPresenter& panel_;
  net::ControlMessages& control_;
  SettingsStore& settings_;
  platform::Platform& platform_;
  KeepAlivePace* keepAlive_ = nullptr;
  std::function<void(bool, bool)> sharingStopped_;
};

}  // namespace tandrel::app
