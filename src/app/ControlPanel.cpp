// Handlers of the control panel and the notification icon.
#include "app/ControlPanel.h"

#include <algorithm>
#include <filesystem>

#include "app/Autostart.h"
#include "net/SecureHandshake.h"
#include "wire/ControlRecord.h"
#include "wire/HandshakeRecord.h"

namespace tandrel::app {

namespace {
constexpr const char* HelpFileName = "readme.txt";
// Where a package puts the help text, seen from the folder of the installed program.
constexpr const char* InstalledHelpFolder = "../share/doc/tandrel/";
constexpr const char* ProgramName = "tandrel";
constexpr std::size_t ShownAddressBytes = 255;
}  // namespace

std::string KnownServerLine(const core::KnownServerKey& server) {
  // The same short form the log gives when the server's key is taken.
  return wire::ShownText(server.Address, ShownAddressBytes) + "    key " + net::ShortFingerprint(server.Key);
}

ControlPanel::ControlPanel(core::RunState& state, PanelPresenter& panel,
                           net::ControlMessages& control, SettingsStore& settings,
                           platform::Platform& platform)
    : state_(state), panel_(panel), control_(control), settings_(settings), platform_(platform) {}

void ControlPanel::ActionShowExecute() {
  panel_.Window().Show();
  // Kept in step with the window by hand: ButtonCloseClick does nothing while this is false, and
  // the reconnect timer reads it too.
  state_.Panel.Visible = true;
  FormShow();
}

void ControlPanel::ButtonCloseClick() {
  if (!state_.Panel.Visible) return;
  if (!state_.ExitRequested && !panel_.Window().HasNotificationArea()) {
    // Without a notification area nothing could bring a hidden panel back: it goes to
    // the task bar instead, and there is no notice about the notification area to give.
    panel_.Window().Minimize();
    // Saved here because this way out skips FormHide, which otherwise does it. Visible stays true,
    // since a minimized panel is still open.
    settings_.SaveSettings();
    return;
  }
  panel_.Window().Hide();
  state_.Panel.Visible = false;
  FormHide();
}

void ControlPanel::ButtonInfoClick() {
  // Beside the program in a build or an unpacked copy; in the package's documentation
  // folder once installed. Where neither holds it, the desktop says the file is missing.
  const std::string beside = state_.ProgramFolder + HelpFileName;
  const std::string installed = state_.ProgramFolder + InstalledHelpFolder + HelpFileName;
  std::error_code ignored;
  // With an error code given, a failed check counts as not found instead of throwing. The copy
  // beside the program wins when both exist.
  const bool onlyInstalled =
      !std::filesystem::exists(beside, ignored) && std::filesystem::exists(installed, ignored);
  platform_.Desktop().OpenDocument(
      onlyInstalled ? std::filesystem::path(installed).lexically_normal().string() : beside);
}

Autostart ControlPanel::UserAutostart() const {
  // The settings folder is the program's own folder inside the user's configuration
  // folder, which also holds the autostart folder.
  const std::filesystem::path settings = platform_.System().SettingsFolder();
  // From a settings folder ~/.config/tandrel this takes ~/.config. It relies on the path ending in
  // the folder's name, since parent_path of a path with a trailing slash removes only that slash.
  return Autostart(settings.parent_path().string(), state_.ProgramFolder + ProgramName);
}

void ControlPanel::ActionStartAtLoginExecute(bool checked) {
  const Autostart autostart = UserAutostart();
  std::string error;
  // error is filled only on failure, and the box below is the only place that shows it.
  const bool done = checked ? autostart.Enable(error) : autostart.Disable(error);
  // The check mark shows what is on disk, whatever was asked.
  state_.Panel.ActionStartAtLogin.Checked = autostart.Enabled();
  if (!done) platform_.Dialog().ShowMessage("Start at Login could not be changed: " + error);
}

void ControlPanel::FormShow() { SetOverlayOpacity(); }

// The notice is given once: ToldAboutTray is set before the save at the end, so the same save can
// store it. When the program is exiting there is no notice, as no icon stays behind.
void ControlPanel::FormHide() {
  if (!state_.ToldAboutTray && !state_.ExitRequested) {
    // The network keeps being serviced behind the box, at a quicker pace.
    if (keepAlive_ != nullptr) keepAlive_->SetUnderNotice(true);
    platform_.Dialog().ShowMessage(TrayNotice);
    if (keepAlive_ != nullptr) keepAlive_->SetUnderNotice(false);
    state_.ToldAboutTray = true;
    state_.SettingsChanged = true;
  }
  settings_.SaveSettings();
}

void ControlPanel::SetOverlayOpacity() {
  // A grey-out value of 50 gives 101. The + 1 keeps the result above zero even for a value of 0.
  state_.Panel.OverlayOpacity = 2 * state_.Panel.SpinEditGreyOut + 1;
}

void ControlPanel::RadioButtonLeftClick() {
  core::PanelModel& panel = state_.Panel;
  // Set before the early return, so the button shows as chosen even when the side stays the same.
  panel.RadioButtonLeft = true;
  if (state_.OnLeft) return;
  // Only a client reports its side. The position of the 1 tells which: the last argument for left,
  // the second after the record kind for right.
  if (!state_.IsServer) control_.SendControl(wire::SetSide, 0, 0, 0, 1);
  panel.RadioButtonRight = false;
  state_.OnLeft = true;
  state_.OnRight = false;
  state_.SettingsChanged = true;
  // ClientLeft and ClientRight also tell the reconnect timer that this is a client, so a server
  // must leave both false.
  if (!state_.IsServer) {
    state_.ClientLeft = true;
    state_.ClientRight = false;
  }
}

// Mirrors RadioButtonLeftClick; a change to one belongs in the other.
void ControlPanel::RadioButtonRightClick() {
  core::PanelModel& panel = state_.Panel;
  panel.RadioButtonRight = true;
  if (state_.OnRight) return;
  if (!state_.IsServer) control_.SendControl(wire::SetSide, 0, 1, 0, 0);
  panel.RadioButtonLeft = false;
  state_.OnLeft = false;
  state_.OnRight = true;
  state_.SettingsChanged = true;
  if (!state_.IsServer) {
    state_.ClientLeft = false;
    state_.ClientRight = true;
  }
}

void ControlPanel::ActionSwapSidesExecute() {
  // Goes through the click handlers, so a swap sends the same record and keeps the same fields in
  // step as a click.
  if (state_.Panel.RadioButtonLeft)
    RadioButtonRightClick();
  else
    RadioButtonLeftClick();
}

void ControlPanel::ActionShareMouseExecute(bool checked) {
  state_.Panel.ActionShareMouse.Checked = checked;
  state_.ShareMouse = checked;
  state_.SettingsChanged = true;
  // The first flag stands for the keyboard and the second for the mouse, as the call in
  // ActionShareKeyboardExecute shows. Sharing ends on this side before the other side is told.
  if (!checked && sharingStopped_) sharingStopped_(false, true);
  control_.SendControl(wire::SetShareMouse, 0, checked, 0, 0);
}

void ControlPanel::ActionShareKeyboardExecute(bool checked) {
  state_.Panel.ActionShareKeyboard.Checked = checked;
  state_.ShareKey = checked;
  state_.SettingsChanged = true;
  // Keyboard only; a shared mouse goes on.
  if (!checked && sharingStopped_) sharingStopped_(true, false);
  control_.SendControl(wire::SetShareKeyboard, 0, checked, 0, 0);
}

void ControlPanel::ActionShareClipboardExecute(bool checked) {
  state_.Panel.ActionShareClipboard.Checked = checked;
  state_.ShareClip = checked;
  state_.SettingsChanged = true;
  control_.SendControl(wire::SetShareClipboard, 0, checked, 0, 0);
}

void ControlPanel::ActionCustomClipExecute(bool checked) {
  state_.Panel.ActionCustomClip.Checked = checked;
  // The run state holds the opposite of the check mark, while the record carries the check mark
  // itself. PutSettingsIntoControls turns it round again.
  state_.SkipCustomClip = !checked;
  state_.SettingsChanged = true;
  control_.SendControl(wire::SetCustomClip, 0, checked, 0, 0);
}

void ControlPanel::ActionVideoShareExecute(bool checked) {
  state_.Panel.ActionVideoShare.Checked = checked;
  // An unchanged choice is not sent again. The check mark above is set either way.
  if (checked == state_.ShareVideo) return;
  state_.ShareVideo = checked;
  state_.SettingsChanged = true;
  control_.SendControl(wire::SetShareWindows, 0, checked, 0, 0);
}

void ControlPanel::SetSpinEditBorder(std::int32_t value) {
  // Clamping comes before the comparison, so a value beyond the limit changes nothing when the
  // field already stands at that limit.
  value = std::clamp(value, core::BorderMin, core::BorderMax);
  if (value == state_.Panel.SpinEditBorder) return;
  state_.Panel.SpinEditBorder = value;
  SpinEditBorderChange();
}

// Sends without comparing; the test for a real change is in SetSpinEditBorder.
void ControlPanel::SpinEditBorderChange() {
  const std::int32_t value = state_.Panel.SpinEditBorder;
  control_.SendControl(wire::SetBorder, value, 0, 0, 0);
  state_.Percentage = value;
  // The margin follows from the desktop's height and the percentage, so it is worked out again
  // whenever the percentage changes.
  state_.BorderMargin =
      core::ComputeBorderMargin(platform_.System().VirtualDesktop().height, state_.Percentage);
  state_.SettingsChanged = true;
}

void ControlPanel::SetSpinEditGreyOut(std::int32_t value) {
  value = std::clamp(value, core::GreyOutMin, core::GreyOutMax);
  if (value == state_.Panel.SpinEditGreyOut) return;
  state_.Panel.SpinEditGreyOut = value;
  SpinEditGreyOutChange();
}

void ControlPanel::SpinEditGreyOutChange() {
  control_.SendControl(wire::SetGreyOut, state_.Panel.SpinEditGreyOut, 0, 0, 0);
  // The opacity is derived from the field, so it has to follow each change.
  SetOverlayOpacity();
  state_.SettingsChanged = true;
}

void ControlPanel::SetSpinEditClip(std::int32_t value) {
  value = std::clamp(value, core::ClipMin, core::ClipMax);
  if (value == state_.Panel.SpinEditClip) return;
  state_.Panel.SpinEditClip = value;
  SpinEditClipChange();
}

void ControlPanel::SpinEditClipChange() {
  const std::int32_t value = state_.Panel.SpinEditClip;
  // Compared with the run state, not the panel, so a field that merely shows the value in use
  // sends nothing.
  if (value == state_.AskClip) return;
  state_.AskClip = value;
  state_.SettingsChanged = true;
  control_.SendControl(wire::SetClipLimit, value, 0, 0, 0);
}

void ControlPanel::SetRadioGroupOverwrite(std::int32_t index) {
  // A choice the group does not have selects nothing new.
  if (index < core::OverwriteMin || index > core::OverwriteMax) return;
  if (index == state_.Panel.RadioGroupOverwrite) return;
  state_.Panel.RadioGroupOverwrite = index;
  RadioGroupOverwriteSelectionChanged();
}

void ControlPanel::RadioGroupOverwriteSelectionChanged() {
  const std::int32_t index = state_.Panel.RadioGroupOverwrite;
  // The same guard as in SpinEditClipChange: a choice already in use is not sent again.
  if (index == state_.FileOverwrite) return;
  state_.FileOverwrite = index;
  state_.SettingsChanged = true;
  control_.SendControl(wire::SetOverwrite, index, 0, 0, 0);
}

void ControlPanel::CheckBoxNonLocalClick(bool checked) {
  // The choice is kept in the panel model alone and is not sent to the other side.
  state_.Panel.CheckBoxNonLocal = checked;
  state_.SettingsChanged = true;
}

void ControlPanel::CheckBoxNoWaitClick(bool checked) {
  state_.Panel.CheckBoxNoWait = checked;
  state_.SettingsChanged = true;
}

void ControlPanel::CheckBoxEncryptedOnlyClick(bool checked) {
  state_.Panel.CheckBoxEncryptedOnly = checked;
  if (checked == state_.EncryptedOnly) return;
  state_.EncryptedOnly = checked;
  state_.SettingsChanged = true;
}

void ControlPanel::ButtonKnownServersClick() {
  // A copy: the list runs a nested loop in which a connection may pair with a new server,
  // and the positions the user picks are positions in what the list showed.
  const std::vector<core::KnownServerKey> shown = state_.KnownServerKeys;
  if (shown.empty()) {
    platform_.Dialog().ShowMessage(NoKnownServers);
    return;
  }
  std::vector<std::string> lines;
  lines.reserve(shown.size());
  for (const core::KnownServerKey& server : shown) lines.push_back(KnownServerLine(server));
  const std::vector<std::size_t> chosen = platform_.Dialog().ChooseKnownServersToRemove(lines);

  std::vector<core::KnownServerKey>& known = state_.KnownServerKeys;
  const std::size_t before = known.size();
  for (const std::size_t index : chosen) {
    if (index >= shown.size()) continue;
    std::erase(known, shown[index]);
  }
  if (known.size() != before) state_.SettingsChanged = true;
}

void ControlPanel::PutSettingsIntoControls() {
  core::PanelModel& panel = state_.Panel;
  panel.SpinEditBorder = std::clamp(state_.Percentage, core::BorderMin, core::BorderMax);
  panel.SpinEditClip = std::clamp(state_.AskClip, core::ClipMin, core::ClipMax);
  if (state_.FileOverwrite >= core::OverwriteMin && state_.FileOverwrite <= core::OverwriteMax)
    panel.RadioGroupOverwrite = state_.FileOverwrite;
  panel.CheckBoxAuto = state_.AutoConnect;
  panel.ActionShareClipboard.Checked = state_.ShareClip;
  panel.ActionShareMouse.Checked = state_.ShareMouse;
  panel.ActionCustomClip.Checked = !state_.SkipCustomClip;
  panel.ActionShareKeyboard.Checked = state_.ShareKey;
  panel.ActionVideoShare.Checked = state_.ShareVideo;
  panel.RadioButtonRight = state_.OnRight;
  panel.RadioButtonLeft = state_.OnLeft;
  panel.EditServerIP = state_.Connectto;
  panel.CheckBoxEncryptedOnly = state_.EncryptedOnly;
  panel.ActionStartAtLogin.Checked = UserAutostart().Enabled();
}

}  // namespace tandrel::app
