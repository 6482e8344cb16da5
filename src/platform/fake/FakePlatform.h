// The scripted platform of the tests: a simulated clock and desktop, dialogs answered
// from a script, a control panel that only records. Timers fire when the test pumps;
// socket watches are checked with poll() on each pump, so real ENet traffic on loopback
// reaches the application exactly as in the program.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/posix/PosixFileStore.h"

namespace tandrel::platform::fake {

class FakePlatform;

// One scripted answer of a modal box: the answer, and what happens "while it is open"
// (a real nested loop keeps timers and the network running; a test re-enters here).
struct DialogAnswer {
  bool yes = true;
  std::function<void()> whileOpen;
};

class FakeLoop final : public EventLoop {
 public:
  std::unique_ptr<Timer> CreateTimer(int intervalMs, bool enabled,
                                     std::function<void()> onTimer) override;
  FakeLoop();
  ~FakeLoop() override;
  FakeLoop(const FakeLoop&) = delete;
  FakeLoop& operator=(const FakeLoop&) = delete;
  std::unique_ptr<SocketWatch> WatchSocket(int fd, std::function<void()> onReadable) override;
  std::unique_ptr<SocketWatch> WatchSocketWritable(int fd, std::function<void()> onWritable) override;
  std::uint64_t TickCount() override { return now_; }
  void Sleep(std::uint32_t milliseconds) override { now_ += milliseconds; }
  void ProcessMessages() override;
  bool ModalOpen() const override { return modalDepth > 0; }
  void Terminate() override { terminated = true; }
  void Post(std::function<void()> work) override;
  // Runs the work posted so far (ProcessMessages, Advance and PollSockets do it too).
  void RunPosted();

  // Moves the clock on, firing every timer that falls due, in order of due time.
  void Advance(std::uint64_t milliseconds);
  // Runs the socket watches whose sockets are ready (waiting at most waitMs for one, or
  // for work posted from another thread, which it then runs); true when a watch ran.
  bool PollSockets(int waitMs);

  bool terminated = false;
  int modalDepth = 0;
  int processMessagesCalls = 0;

 private:
  friend class FakeTimer;
  friend class FakeSocketWatch;
  struct TimerEntry {
    int interval = 0;
    bool enabled = false;
    std::uint64_t due = 0;
    std::function<void()> onTimer;
  };
  struct WatchEntry {
    int fd = -1;
    short events = 0;  // POLLIN or POLLOUT
    std::function<void()> onReady;
  };
  std::uint64_t now_ = 1000;
  int nextId_ = 1;
  std::map<int, TimerEntry> timers_;
  std::map<int, WatchEntry> watches_;
  std::mutex postedMutex_;
  std::deque<std::function<void()>> posted_;
  int wakeFd_ = -1;  // an eventfd that Post signals, so that a waiting poll wakes
};

class FakeSystem final : public SystemFacts {
 public:
  std::string LoginName() override { return loginName; }
  std::string UserDomain() override { return userDomain; }
  Size PrimaryMonitor() override { return primaryMonitor; }
  Rect VirtualDesktop() override { return virtualDesktop; }
  std::string ProgramFolder() override { return programFolder; }
  std::string SettingsFolder() override { return settingsFolder; }
  std::vector<std::string> NetworkAddresses() override { return networkAddresses; }
  std::string EnvironmentVariable(const std::string& name) override {
    const auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  }

  std::string loginName = "alice";
  std::string userDomain = "desk";
  Size primaryMonitor{1920, 1080};
  Rect virtualDesktop{0, 0, 1920, 1080};
  std::string programFolder = "/opt/tandrel/";
  std::string settingsFolder;  // a test's own temporary folder
  std::vector<std::string> networkAddresses{"192.168.1.10"};
  std::map<std::string, std::string> environment;  // an X11 session: nothing set
};

// One scripted answer of the known-servers list: the positions the user picks.
struct RemovalAnswer {
  std::vector<std::size_t> chosen;
  std::function<void()> whileOpen;
};

class FakeDialogs final : public Dialogs {
 public:
  explicit FakeDialogs(FakeLoop& loop) : loop_(loop) {}
  void ShowMessage(std::string_view text) override;
  bool AskYesNo(std::string_view text) override;
  void CloseQuestion() override;
  std::vector<std::size_t> ChooseKnownServersToRemove(const std::vector<std::string>& servers) override;

  std::deque<RemovalAnswer> removalScript;  // consumed one per list; when empty: cancelled
  std::vector<std::vector<std::string>> serverLists;  // each list shown

  std::deque<DialogAnswer> script;  // consumed one per box; when empty: OK / No
  // Set by CloseQuestion while a question is open: a script's nested loop ends on it, and
  // the question answers No.
  bool questionClosed = false;
  int questionsOpen = 0;
  std::vector<std::string> messages;
  std::vector<std::string> questions;

 private:
  DialogAnswer Next();
  FakeLoop& loop_;
};

class FakePanel final : public PanelWindow {
 public:
  void SetHandlers(PanelHandlers newHandlers) override { handlers = std::move(newHandlers); }
  void Show() override { visible = true; ++showCount; }
  void Hide() override { visible = false; ++hideCount; }
  bool IsVisible() const override { return visible; }
  void AppendLogLine(const std::string& line, bool dropOldest) override;
  void ReplaceLastLogLines(std::size_t count, const std::vector<std::string>& lines) override;
  void Refresh(const core::PanelModel& model) override { shown = model; ++refreshCount; }
  void ShowBalloon(const std::string& title, const std::string& text, int milliseconds) override {
    balloons.push_back({title, text, milliseconds});
  }
  bool HasNotificationArea() const override { return notificationArea; }
  void Minimize() override {
    minimized = true;
    ++minimizeCount;
  }

  // What the user does: call the handler of a control, e.g. handlers.BorderChanged(90).
  PanelHandlers handlers;
  void RequestClose() { if (handlers.CloseRequested) handlers.CloseRequested(); }
  void ChooseExit() { if (handlers.ExitCommand) handlers.ExitCommand(); }

  struct Balloon {
    std::string title;
    std::string text;
    int milliseconds = 0;
  };
  bool visible = false;
  bool notificationArea = true;
  bool minimized = false;
  int minimizeCount = 0;
  int showCount = 0;
  int hideCount = 0;
  int refreshCount = 0;
  std::deque<std::string> log;
  core::PanelModel shown;  // what the window shows since its last refresh
  std::vector<Balloon> balloons;
};

// A clipboard that other programs fill (Copy, CopyFiles) and this program reads and
// writes. Reads are answered through the loop's posted work, as a real owner answers
// later; an owner that never answers is `answers = false`, a slow one `holdAnswers = true`
// (its answers, computed when asked, wait until ReleaseAnswers).
class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(FakeLoop& loop) : loop_(loop) {}
  std::uint32_t SequenceNumber() override { return sequence; }
  void ReadOffer(std::function<void(bool answered, ClipboardOffer offer)> done) override;
  void ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit,
                std::function<void(ClipboardRead read)> done) override;
  void Write(std::vector<ClipboardData> formats) override;
  void SetChangeHandler(std::function<void()> changed) override { changed_ = std::move(changed); }
  std::uint32_t RegisterFormat(const std::string& name) override;

  // Another program copies these formats, or a list of files.
  void Copy(std::vector<ClipboardData> formats);
  void CopyFiles(std::vector<std::string> paths);

  // The slow owner answers now what it was asked so far.
  void ReleaseAnswers();

  std::vector<ClipboardData> contents;
  bool isFileList = false;
  std::vector<std::string> files;
  bool answers = true;
  bool holdAnswers = false;
  std::uint32_t sequence = 1;
  int writes = 0;        // Write calls (this program's own)
  int offerReads = 0;    // ReadOffer calls
  int dataReads = 0;     // ReadData calls

 private:
  void Answer(std::function<void()> answer);

  void Changed();

  FakeLoop& loop_;
  std::function<void()> changed_;
  std::vector<std::function<void()>> held_;
  std::map<std::string, std::uint32_t> registered_;
};

class FakeShell final : public Shell {
 public:
  void OpenDocument(const std::string& path) override { opened.push_back(path); }
  std::vector<std::string> opened;
};

// A simulated pointer and keyboard: injected moves move the pointer over the fake
// desktop (clamped to it), injected keys and buttons are recorded and tracked as held.
class FakeInput final : public InputDesk {
 public:
  explicit FakeInput(FakeSystem& system) : system_(system) {}
  bool PointerPosition(int& x, int& y) override {
    x = pointerX;
    y = pointerY;
    return pointerReadable && !reportsEdges;
  }
  void SetPointerPosition(int x, int y) override;
  std::vector<bool> KeysDown(const std::vector<std::uint8_t>& virtualKeys) override {
    std::vector<bool> down;
    for (std::uint8_t key : virtualKeys) down.push_back(keysDown.count(key) != 0);
    return down;
  }
  void InjectKey(const wire::KeyRecord& key) override;
  void InjectCharacter(char32_t character) override { injectedCharacters.push_back(character); }
  void InjectMouse(const wire::MouseRecord& mouse) override;
  bool StartCapture(std::function<void(const RawInput&)> onInput) override;
  void StopCapture() override { capture = nullptr; }
  void WatchPointer(std::function<void()> onMoved) override { pointerWatch = std::move(onMoved); }
  bool ReportsEdges() const override { return reportsEdges; }
  void WatchEdges(const EdgeWatch& edges, std::function<bool(Edge edge, int y)> reached) override {
    edgeWatches.push_back(edges);
    edgeReached = std::move(reached);
  }
  void EnterAt(Edge edge, std::int32_t y) override { entries.emplace_back(edge, y); }
  // The desktop reports the pointer pushed against `edge` at height `y`, whether that edge
  // is watched or not; false when no watch runs. The watch may change while it runs.
  bool ReachEdge(Edge edge, int y) {
    const std::function<bool(Edge, int)> reached = edgeReached;
    return reached && reached(edge, y);
  }
  bool KeyRepeat(int& delayMs, int& intervalMs) override {
    delayMs = repeatDelayMs;
    intervalMs = repeatIntervalMs;
    return repeatDelayMs > 0;
  }
  int repeatDelayMs = 500;
  int repeatIntervalMs = 40;

  // What this computer's own devices do, while captured.
  void Raw(const RawInput& input) { if (capture) capture(input); }

  int pointerX = 100;
  int pointerY = 100;
  bool pointerReadable = true;
  bool captureWorks = true;
  std::set<std::uint8_t> keysDown;      // by virtual-key code
  std::set<std::uint32_t> buttonsDown;  // MouseEvent…Down bits, X buttons as 0x10000 << n
  std::vector<wire::KeyRecord> injectedKeys;
  std::u32string injectedCharacters;
  std::vector<wire::MouseRecord> injectedMice;
  std::vector<std::pair<int, int>> placements;  // SetPointerPosition calls
  std::function<void(const RawInput&)> capture;
  std::function<void()> pointerWatch;
  // A desktop that reports the edges and keeps the pointer's position to itself.
  bool reportsEdges = false;
  std::vector<EdgeWatch> edgeWatches;  // every WatchEdges call, the last one current
  std::function<bool(Edge, int)> edgeReached;
  std::vector<std::pair<Edge, std::int32_t>> entries;  // EnterAt calls

 private:
  FakeSystem& system_;
};

class FakeOverlay final : public Overlay {
 public:
  void SetHandlers(OverlayHandlers newHandlers) override { handlers = std::move(newHandlers); }
  void Show(const Rect& newBounds, bool grab) override {
    shown = true;
    bounds = newBounds;
    grabbing = grab;
    ++showCount;
  }
  void Hide() override {
    shown = false;
    grabbing = false;
    ++hideCount;
  }
  bool IsShown() const override { return shown; }
  void SetOpacity(int value) override { alpha = value; }
  // The fake desktop has no drags.
  void TakeHeldDrag(int, int, std::function<void(bool)> done) override { done(false); }

  OverlayHandlers handlers;
  bool shown = false;
  bool grabbing = false;
  Rect bounds;
  int alpha = 21;
  int showCount = 0;
  int hideCount = 0;
};

// Real files in the test's temporary folders, with the free space of every folder
// scripted when `freeSpace` is set (-2: not scripted). Read from the file worker's thread.
class FakeFiles final : public FileStore {
 public:
  bool IsFolder(const std::string& path) override { return real_.IsFolder(path); }
  void ListTree(const std::string& folder, std::vector<std::string>& folders,
                std::vector<std::string>& files, std::vector<platform::PassedOver>& passedOver) override {
    real_.ListTree(folder, folders, files, passedOver);
  }
  std::unique_ptr<ReadableFile> OpenRead(const std::string& path) override { return real_.OpenRead(path); }
  std::uint32_t Attributes(const std::string& path) override { return real_.Attributes(path); }
  std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder) override;

  std::atomic<std::int64_t> freeSpace{-2};
  std::atomic<int> freeSpaceChecks{0};

 private:
  posix::PosixFileStore real_;
};

// One scripted answer of the folder dialog or the space question, and what happens while
// it is open.
struct TransferAnswer {
  bool confirm = true;  // folder chosen / Retry
  std::string folder;
  std::function<void()> whileOpen;
};

class FakeTransferDialogs final : public TransferDialogs {
 public:
  explicit FakeTransferDialogs(FakeLoop& loop) : loop_(loop) {}
  bool ChooseFolder(const std::string& title, std::string& folder) override;
  bool AskAbortRetry(const std::string& caption, const std::string& text) override;

  std::deque<TransferAnswer> folderScript;  // when empty: cancelled
  std::deque<TransferAnswer> spaceScript;   // when empty: Abort
  std::vector<std::string> titles;
  std::vector<std::string> questions;  // caption + "|" + text

 private:
  bool Answer(std::deque<TransferAnswer>& script, std::string* folder);
  FakeLoop& loop_;
};

class FakeProgressWindow final : public ProgressWindow {
 public:
  void SetAbortHandler(std::function<void()> handler) override { abort = std::move(handler); }
  void Refresh(const ProgressView& newView) override {
    view = newView;
    views.push_back(newView);
  }
  char DecimalSeparator() const override { return decimalSeparator; }
  void PressAbort() { if (abort) abort(); }

  std::function<void()> abort;
  ProgressView view;
  std::vector<ProgressView> views;
  char decimalSeparator = '.';
};

class FakePlatform final : public Platform {
 public:
  FakePlatform() : dialogs(loop), input(system), clipboard(loop), transferDialogs(loop) {}
  EventLoop& Loop() override { return loop; }
  SystemFacts& System() override { return system; }
  Dialogs& Dialog() override { return dialogs; }
  PanelWindow& Panel() override { return panel; }
  Shell& Desktop() override { return shell; }
  InputDesk& Input() override { return input; }
  Overlay& CaptureOverlay() override { return overlay; }
  Clipboard& SystemClipboard() override { return clipboard; }
  FileStore* Files() override { return &files; }
  TransferDialogs* TransferDialog() override { return &transferDialogs; }
  ProgressWindow* Progress() override { return &progress; }
  void SetTerminateRequestHandler(std::function<void()> handler) override {
    terminateRequest = std::move(handler);
  }
  void SetSuspendHandler(std::function<void()> handler) override { suspend = std::move(handler); }
  void SetSecondStartHandler(std::function<void(const std::vector<std::string>&)> handler) override {
    secondStart = std::move(handler);
  }

  // One turn of the loop as the program would take it: readable sockets first, then the
  // timers due after `milliseconds` more of simulated time.
  void Pump(int milliseconds = 1);

  FakeLoop loop;
  FakeSystem system;
  FakeDialogs dialogs;
  FakePanel panel;
  FakeShell shell;
  FakeInput input;
  FakeOverlay overlay;
  FakeClipboard clipboard;
  FakeFiles files;
  FakeTransferDialogs transferDialogs;
  FakeProgressWindow progress;
  std::function<void()> terminateRequest;
  std::function<void()> suspend;
  std::function<void(const std::vector<std::string>&)> secondStart;
};

}  // namespace tandrel::platform::fake
