// The real platform, composed: Qt's application object and loop, the control panel,
// the dialogs, the system facts, the input backend chosen for the session, and SIGTERM /
// SIGINT turned into the Exit command.
#include "platform/linux/LinuxPlatform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDesktopServices>
#include <QUrl>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/linux/Backend.h"
#include "platform/linux/system/InstanceSocket.h"
#include "platform/linux/system/LinuxSystem.h"
#include "platform/linux/system/PortalProbe.h"
#include "platform/linux/system/SleepWatch.h"
#include "platform/linux/toolkit/HelpWindow.h"
#include "platform/linux/toolkit/QtDialogs.h"
#include "platform/linux/toolkit/QtLoop.h"
#include "platform/linux/toolkit/QtPanelWindow.h"
#include "platform/linux/toolkit/QtProgressWindow.h"
#include "platform/linux/toolkit/QtTransferDialogs.h"
#include "platform/linux/x11/X11Input.h"
#include "platform/posix/PosixFileStore.h"

namespace tandrel::platform::linux_desktop {

namespace {

// A signal handler may only write to a descriptor; this pipe carries the signal into
// the event loop. It is the one process-wide value, as signals are process-wide.
int signalPipe[2] = {-1, -1};

// Exit handlers are process-wide too: what runs when the toolkit calls exit() from inside
// the loop, as it does when the display's connection breaks.
std::function<void()> abruptEnd;

void RunAbruptEnd() {
  std::function<void()> handler = std::move(abruptEnd);
  abruptEnd = nullptr;
  if (handler) handler();
}

// A second start's message: a tag line, then each argument ended by a NUL byte.
constexpr char SecondStartTag[] = "tandrel-start\n";

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
  errno = saved;
}

class DesktopShell final : public Shell {
 public:
  void OpenDocument(const std::string& path) override {
    // With no program to open it with, the text is shown in a window of our own.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))))
      helpWindow_.ShowFile(path);
  }

 private:
  HelpWindow helpWindow_;
};

// Makes the session's backend once the toolkit is up.
using BackendMaker = std::unique_ptr<Backend> (*)(BackendNeeds);

class RealPlatform final : public LinuxPlatform {
 public:
  RealPlatform(int& argc, char** argv, BackendMaker makeBackend, app::BackendChoice choice,
               QString instanceDisplay)
      : application_(argc, argv), choice_(std::move(choice)), instanceDisplay_(std::move(instanceDisplay)) {
    QApplication::setApplicationName("Tandrel");
    QApplication::setApplicationDisplayName("Tandrel");
    QApplication::setQuitOnLastWindowClosed(false);
    panel_ = std::make_unique<QtPanelWindow>();
    progress_ = std::make_unique<QtProgressWindow>();
    backend_ = makeBackend(BackendNeeds{loop_, system_,
                                        [this] {
                                          if (terminateRequest_) terminateRequest_();
                                        },
                                        [this](const std::string& line) {
                                          if (notice_)
                                            notice_(line);
                                          else
                                            notices_.push_back(line);
                                        }});
    InstallSignalHandlers();
    static const bool exitHookInstalled = std::atexit(RunAbruptEnd) == 0;
    (void)exitHookInstalled;
  }

  ~RealPlatform() override {
    abruptEnd = nullptr;
    signalWatch_.reset();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
  }

  EventLoop& Loop() override { return loop_; }
  SystemFacts& System() override { return system_; }
  Dialogs& Dialog() override { return dialogs_; }
  PanelWindow& Panel() override { return *panel_; }
  Shell& Desktop() override { return shell_; }
  InputDesk& Input() override { return backend_->Input(); }
  Overlay& CaptureOverlay() override { return backend_->CaptureOverlay(); }
  Clipboard& SystemClipboard() override { return backend_->SystemClipboard(); }
  FileStore* Files() override { return &files_; }
  TransferDialogs* TransferDialog() override { return &transferDialogs_; }
  ProgressWindow* Progress() override { return progress_.get(); }
  void SetTerminateRequestHandler(std::function<void()> handler) override {
    terminateRequest_ = std::move(handler);
  }
  void SetSuspendHandler(std::function<void()> handler) override {
    sleepWatch_.SetHandler(std::move(handler));
  }
  void SetSecondStartHandler(std::function<void(const std::vector<std::string>&)> handler) override {
    secondStart_ = std::move(handler);
  }
  void SetAbruptEndHandler(std::function<void()> handler) override { abruptEnd = std::move(handler); }
  const app::BackendChoice& InputBackendChoice() const override { return choice_; }
  void StartInput(std::function<void(const std::string&)> notice) override {
    notice_ = std::move(notice);
    for (const std::string& line : std::exchange(notices_, {}))
      if (notice_) notice_(line);
    if (!started_) {
      started_ = true;
      backend_->Start();
    }
  }
  int Run() override {
    const int code = QApplication::exec();
    abruptEnd = nullptr;
    return code;
  }

  bool HandOverToRunningInstance(const std::vector<std::string>& arguments) override {
    instance_ = std::make_unique<InstanceSocket>(InstanceName().toStdString(), loop_);
    std::string message(SecondStartTag);
    for (const std::string& argument : arguments) {
      message += argument;
      message.push_back('\0');
    }
    if (instance_->SendToRunning(message)) {
      instance_.reset();
      return true;
    }
    // Nobody answers: this is the running program from now on.
    instance_->Listen([this](const std::string& received) { OnSecondStart(received); });
    return false;
  }

 private:
  void OnSecondStart(const std::string& message) {
    const std::string_view tag(SecondStartTag);
    if (message.compare(0, tag.size(), tag) != 0 || message.size() > InstanceSocket::MaxBytes) return;
    std::vector<std::string> arguments;
    const std::string_view body = std::string_view(message).substr(tag.size());
    std::size_t start = 0;
    for (std::size_t end = body.find('\0'); end != std::string_view::npos; end = body.find('\0', start)) {
      arguments.emplace_back(body.substr(start, end - start));
      start = end + 1;
    }
    if (secondStart_) {
      secondStart_(arguments);
    } else {
      panel_->RequestShow();
    }
  }

  // Per user (the runtime folder is the user's own) and per display.
  QString InstanceName() const {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty()) folder = QDir::tempPath() + "/tandrel-" + QString::number(geteuid());
    QDir().mkpath(folder);
    QString display = instanceDisplay_;
    display.replace('/', '_');
    return folder + "/tandrel-" + display + ".socket";
  }

  void InstallSignalHandlers() {
    if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalWatch_ = loop_.WatchSocket(signalPipe[0], [this] {
      char buffer[16];
      while (read(signalPipe[0], buffer, sizeof buffer) > 0) {
      }
      if (terminateRequest_) terminateRequest_();
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);  // the terminal or the session hung up
  }

  QApplication application_;
  const app::BackendChoice choice_;
  const QString instanceDisplay_;
  QtLoop loop_;
  LinuxSystem system_;
  QtDialogs dialogs_;
  DesktopShell shell_;
  std::unique_ptr<Backend> backend_;
  std::function<void(const std::string&)> notice_;
  std::vector<std::string> notices_;  // said before anyone listened
  bool started_ = false;
  std::unique_ptr<QtProgressWindow> progress_;
  posix::PosixFileStore files_;
  QtTransferDialogs transferDialogs_;
  std::unique_ptr<QtPanelWindow> panel_;
  std::unique_ptr<SocketWatch> signalWatch_;
  std::unique_ptr<InstanceSocket> instance_;
  std::function<void()> terminateRequest_;
  std::function<void(const std::vector<std::string>&)> secondStart_;
  SleepWatch sleepWatch_;
};

}  // namespace

std::unique_ptr<LinuxPlatform> CreateLinuxPlatform(int& argc, char** argv, std::string& reason) {
  const auto variable = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
  };
  app::SessionFacts facts = app::SessionFactsFrom(variable);
#ifdef TANDREL_WAYLAND
  facts.waylandBuilt = true;
  // Only a Wayland session's bus is asked: an X11 session is served through X11 whatever
  // portals it has.
  if (app::IsWaylandSession(variable)) {
    const PortalVersions portals = ProbePortals();
    facts.inputCaptureVersion = portals.inputCapture;
    facts.remoteDesktopVersion = portals.remoteDesktop;
  }
#endif
  app::BackendChoice choice = app::ChooseInputBackend(facts);
  // Qt's own event dispatcher wakes up more cheaply than the GLib one; an idle program
  // should cost next to nothing.
  if (std::getenv("QT_NO_GLIB") == nullptr) setenv("QT_NO_GLIB", "1", 1);

#ifdef TANDREL_WAYLAND
  if (choice.backend == app::InputBackend::Wayland) {
    // The toolkit's windows, the shade among them, are the session's own Wayland windows.
    const std::string waylandDisplay = facts.waylandDisplay.empty() ? "wayland-0" : facts.waylandDisplay;
    return std::make_unique<RealPlatform>(argc, argv, &CreateWaylandBackend, std::move(choice),
                                          "wayland:" + QString::fromStdString(waylandDisplay));
  }
#endif

  // X11, and where no backend can share input, the session's compatibility X server.
  const std::string& display = facts.display;
  if (display.empty()) {
    reason = choice.backend == app::InputBackend::None
                 ? choice.logLine + " (and DISPLAY is not set: no X display to run on)"
                 : "no X display: DISPLAY is not set (Tandrel needs an X11 desktop)";
    return nullptr;
  }
  // Asked first, so that a display that does not answer gets a plain sentence and status
  // 1 instead of the toolkit's abort.
  if (!CanOpenDisplay(display)) {
    reason = "the X display " + display +
             " cannot be opened: no X server answers there, or this user may not use it";
    return nullptr;
  }
  // The X11 backend speaks X11, and so must the toolkit's windows: under a Wayland session
  // this means its X server.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "xcb", 1);
  return std::make_unique<RealPlatform>(argc, argv, &CreateX11Backend, std::move(choice),
                                        QString::fromStdString(display));
}

}  // namespace tandrel::platform::linux_desktop
