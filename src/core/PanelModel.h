// The control values of the control panel and its notification icon, as the logic reads
// and sets them. The window shows this model; the user's actions come back to the logic
// as events, and the logic decides what changed. Setting a value here never runs a
// handler by itself.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::core {

// A named command shared by the panel and the icon menu.
struct PanelAction {
  std::string Caption;
  bool Checked = false;
  bool Visible = true;
  bool operator==(const PanelAction&) const = default;
};

struct PanelModel {
  bool Visible = false;  // the panel window is shown

  // Connection area.
  bool RadioButtonServer = false;
  bool RadioButtonClient = false;
  std::string LabelServerIPs = "This Server has this IP: 0.0.0.0";
  bool LabelServerIPsVisible = false;
  bool LabelTypeIPVisible = false;
  std::string EditServerIP = "255.255.255.255";
  bool EditServerIPVisible = false;
  bool EditServerIPFocused = false;  // the address box has the keyboard focus
  std::string ButtonConnectCaption = "&Connect to server";
  bool ButtonConnectVisible = false;
  bool CheckBoxAuto = false;
  bool CheckBoxAutoVisible = false;
  // A client's pairing code while it waits for the server's user to compare it; the
  // window shows its "Known Servers..." button wherever it shows the connect button.
  std::string LabelPairingCode;
  bool LabelPairingCodeVisible = false;

  // Options area.
  bool RadioButtonLeft = false;
  bool RadioButtonRight = true;
  bool RadioButtonLeftVisible = true;
  bool RadioButtonRightVisible = true;
  std::int32_t SpinEditGreyOut = 10;  // 0..100
  std::int32_t SpinEditBorder = 80;   // 1..100, step 10
  std::int32_t SpinEditClip = 40;     // 1..40
  std::int32_t RadioGroupOverwrite = 1;
  bool CheckBoxNonLocal = false;
  bool CheckBoxNoWait = false;
  bool CheckBoxEncryptedOnly = false;  // "Encrypted connections only"

  // Actions.
  PanelAction ActionShow{"&Show control panel"};
  PanelAction ActionExit{"E&xit"};
  PanelAction ActionConnect{"&Connect to server"};
  PanelAction ActionSwapSides{"Swap S&ides"};
  PanelAction ActionShareMouse{"Share &Mouse", true};
  PanelAction ActionShareKeyboard{"Share &Keyboard", true};
  PanelAction ActionShareClipboard{"Share C&lipboard", true};
  PanelAction ActionCustomClip{"Allow C&ustom Clipboard Formats", false};
  PanelAction ActionVideoShare{"Share &Windows", true};
  // Checked while the user's autostart entry is there.
  PanelAction ActionStartAtLogin{"Start at Login", false};

  // Notification icon and its menu. Image 0: not connected; image 1: connected.
  int TrayImage = 0;
  std::string TrayHint = "Quillmark Tandrel";
  bool MenuDisconnectVisible = true;
  bool MenuConnectVisible = true;

  // Opacity of the capture overlay, 0..255.
  int OverlayOpacity = 21;

  bool operator==(const PanelModel&) const = default;
};

// Ranges of the spin boxes: a value set from outside shows clamped to these.
inline constexpr std::int32_t GreyOutMin = 0, GreyOutMax = 100;
inline constexpr std::int32_t BorderMin = 1, BorderMax = 100, BorderStep = 10;
inline constexpr std::int32_t ClipMin = 1, ClipMax = 40;
inline constexpr std::int32_t OverwriteMin = 0, OverwriteMax = 3;

}  // namespace tandrel::core
