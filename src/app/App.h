// One computer running Tandrel: the run state and the subsystems that share it, the
// start-up sequence, the loop's handlers and the orderly end of the run.
//
// The App borrows its platform, which must outlive it. Two Apps on two platforms can
// run in one process; nothing here is process-wide.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <utility>

#include "app/CommandLine.h"
#include "app/Connection.h"
#include "app/ControlPanel.h"
#include "app/KeepAlivePace.h"
#include "app/PanelPresenter.h"
#include "app/SessionCheck.h"
#include "app/SettingsStore.h"
#include "clipboard/ClipboardCapture.h"
#include "clipboard/ClipboardReceive.h"
#include "core/Log.h"
#include "core/RunState.h"
#include "files/FileLink.h"
#include "files/FileTransfer.h"
#include "input/FocusSwitch.h"
#include "input/InputCapture.h"
#include "input/InputInjection.h"
#include "net/Admission.h"
#include "net/ControlMessages.h"
#include "net/Transport.h"
#include "platform/Platform.h"

namespace tandrel::app {

class App {
 public:
  // logEcho receives every log line too (standard error in the program); may be null.
  App(platform::Platform& platform, std::ostream* logEcho, CommandLine options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Process start: builds the run state (FormCreate), then what the creation of the
  // capture overlay does (a client's first automatic connection), then shows the panel
  // (unless --hidden asks for the notification icon alone).
  void Start();
  // The input backend the platform chose for this session, said by Start. Without one
  // (a platform that does not choose), Start says nothing of it.
  void SetInputBackendChoice(BackendChoice choice) { backendChoice_ = std::move(choice); }
  // A line of the platform's for the log (what the desktop allowed or ended).
  void LogNotice(const std::string& line);
  // The end of the run after the loop has ended: saves the settings and waits until they
  // are on disk, ends the network.
  void FormDestroy();

  // Loop handlers.
  void idleactions();
  void TimerKeepAlifeTimer();

  // Window handlers.
  void ActionExitExecute();
  void CloseRequested();

  core::RunState& State() { return state_; }
  core::Log& GetLog() { return log_; }
  net::Transport& GetTransport() { return transport_; }
  net::Admission& GetAdmission() { return admission_; }
  net::ControlMessages& GetControlMessages() { return control_; }
  Connection& GetConnection() { return connection_; }
  ControlPanel& Panel() { return controlPanel_; }
  input::FocusSwitch& Focus() { return focus_; }
  input::InputCapture& Capture() { return capture_; }
  input::InputInjection& Injection() { return injection_; }
  clipboard::ClipboardCapture& ClipboardSender() { return clipboardCapture_; }
  SettingsStore& Settings() { return settings_; }
  // Null where the platform offers no file transfer.
  files::FileTransfer* Files() { return files_.get(); }
  files::FileLink& Link() { return *link_; }
  platform::Timer& KeepAliveTimer() { return timerKeepAlife_->Timer(); }
  platform::Timer& ConnectTimer() { return connection_.TimerConnect(); }
  platform::Timer& IdleTimer() { return *idleTimer_; }

 private:
  void FormCreate();
  void ApplyCommandLine();
  // Tandrel was started again with these arguments: each option as if its control were
  // used now, then the panel is shown.
  void ApplySecondStart(const std::vector<std::string>& arguments);
  void SelectSavedRole();
  // Whether a start with these options shows the panel.
  bool ShowsPanel(const CommandLine& options);
  // Which input backend serves this session and why, in the log; where none can, the
  // message box that says so and what works.
  void SayInputBackend();
  void WireTransport();
  void WirePanel();
  void WireInput();
  void WireClipboard();
  void WireFiles();
  void WireLink();
  void ServicePending();
  void WatchActiveHost();
  void UpdateIdlePass();
  // Platforms that report the edges: the edges that face a peer while `watch`, none
  // otherwise, given anew whenever they change.
  void WatchEdges(bool watch);
  bool HostNeedsService() const;
  // Whether anything counts the keep-alive ticks or waits on the network.
  bool TicksWanted() const;
  // Runs one entry point from the loop or the window, then shows what changed.
  template <typename F>
  void Handle(F&& handler) {
    handler();
    if (state_.SettingsChanged) settings_.SaveAfterChange();
    UpdateIdlePass();
    if (timerKeepAlife_ != nullptr && timerKeepAlife_->Quiet() && TicksWanted()) timerKeepAlife_->Wanted();
    presenter_.Sync();
    if (state_.Panel.OverlayOpacity != overlayOpacity_) {
      overlayOpacity_ = state_.Panel.OverlayOpacity;
      platform_.CaptureOverlay().SetOpacity(overlayOpacity_);
    }
  }

  platform::Platform& platform_;
  CommandLine options_;
  std::optional<BackendChoice> backendChoice_;
  core::RunState state_;
  core::Log log_;
  net::Transport transport_;
  net::Admission admission_;
  net::ControlMessages control_;
  PanelPresenter presenter_;
  SettingsStore settings_;
  Connection connection_;
  ControlPanel controlPanel_;
  input::InputInjection injection_;
  input::InputCapture capture_;
  input::FocusSwitch focus_;
  clipboard::ClipboardCapture clipboardCapture_;
  clipboard::ClipboardReceive clipboardReceive_;
  // The file data link; outlives the transfer that sends on it.
  std::unique_ptr<files::FileLink> link_;
  // Declared after what it uses, so that it goes first: its disk worker stops before.
  std::unique_ptr<files::FileTransfer> files_;
  int overlayOpacity_ = -1;
  bool watchingPointer_ = false;
  platform::EdgeWatch edgeWatch_;
  std::unique_ptr<KeepAlivePace> timerKeepAlife_;
  std::unique_ptr<platform::Timer> idleTimer_;
  std::unique_ptr<platform::SocketWatch> hostWatch_;
  bool destroyed_ = false;
};

}  // namespace tandrel::app
