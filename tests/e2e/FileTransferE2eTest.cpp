// Files across two processes on two X displays: a file list copied on one computer, or a
// drag from another program dropped on the overlay (also one that the other computer's
// mouse holds and carries back over the edge), is offered to the other computer,
// whose user picks the folder in the real folder dialog by typing its path; the tree
// arrives byte for byte with its dates. A drag of anything but local files is refused;
// Abort on the receiver leaves both sides ready for the next transfer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "e2e/Harness.h"

namespace tandrel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int Width = ConnectedPair::Width;
constexpr int Height = ConnectedPair::Height;
const char* const ProgressCaption = "Please wait for file copy to finish";

// A file manager's drag, as far as the XDND protocol goes: a window of its own that, when
// a button goes down on it (from whichever device), owns the XdndSelection with a
// text/uri-list and takes the pointer; from then on it follows the pointer's moves,
// reports each to the XDND-aware window under the pointer (the next one once the last
// was answered) and, when the button comes up, drops there if that window took the drag
// (waiting for the answer to the last move first) or leaves it. It acts on its events
// whenever it is followed (FollowUntil, and the calls that drive it with its own devices).
class DragSource {
 public:
  DragSource(const std::string& displayName, std::string uriList)
      : display_(XOpenDisplay(displayName.c_str())), list_(std::move(uriList)) {
    if (display_ == nullptr) return;
    auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
    aware_ = atom("XdndAware");
    enter_ = atom("XdndEnter");
    position_ = atom("XdndPosition");
    status_ = atom("XdndStatus");
    leave_ = atom("XdndLeave");
    drop_ = atom("XdndDrop");
    finished_ = atom("XdndFinished");
    selection_ = atom("XdndSelection");
    copy_ = atom("XdndActionCopy");
    uriList_ = atom("text/uri-list");
  }
  ~DragSource() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // The source's window comes up around (x, y), waiting for a button to go down on it.
  bool Open(int x, int y) {
    if (display_ == nullptr) return false;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x - 50, y - 50, 100, 100, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    return true;
  }

  // This display's own mouse presses the button on the source's window at (x, y): the
  // drag takes the pointer.
  bool Start(int x, int y) {
    if (!Open(x, y)) return false;
    XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    return FollowUntil([&] { return Dragging(); }, 5s) && XGetSelectionOwner(display_, selection_) == window_;
  }

  // This display's own mouse moves (to a point, or by a distance) and the drag reports the
  // move: whether the window under the pointer takes the drop there, nothing when no
  // XDND-aware window is there.
  std::optional<bool> MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, 0, x, y, CurrentTime);
    return Reported();
  }
  std::optional<bool> MoveBy(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    return Reported();
  }

  // This display's own button comes up: the drag lets go of the pointer and drops on the
  // window that took it (or leaves the one that did not). Whether the drop was taken.
  bool Drop() {
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    FollowUntil([&] { return Ended(); }, 5s);
    return Taken();
  }

  // The button went down on the source and the drag holds the pointer.
  bool Dragging() const { return dragging_; }
  // The drag is over: its button came up and it was dropped (answered) or left.
  bool Ended() const { return ended_; }
  bool Taken() const { return taken_; }

  // Acts on the source's events until `done` holds (true) or `limit` has passed (false).
  bool FollowUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Follow();
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // In short slices: `done` may look at more than this source's events.
      pollfd watch{ConnectionNumber(display_), POLLIN, 0};
      poll(&watch, 1, static_cast<int>(std::min<long>(left.count(), 5)));
    }
  }

 private:
  // The move just made has been acted on and its answer has come (or no one was asked).
  std::optional<bool> Reported() {
    XSync(display_, False);
    FollowUntil([&] { return !moved_ && !statusPending_; }, 5s);
    return answer_;
  }

  // Everything that has arrived, without waiting.
  void Follow() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case ButtonPress:
          if (!dragging_ && !ended_ && event.xbutton.button == 1) Begin(event.xbutton.time);
          break;
        case MotionNotify:
          if (dragging_) {
            moved_ = true;
            movedX_ = event.xmotion.x_root;
            movedY_ = event.xmotion.y_root;
            ReportMove();
          }
          break;
        case ButtonRelease:
          if (dragging_ && event.xbutton.button == 1) {
            dragging_ = false;
            released_ = true;
            XUngrabPointer(display_, CurrentTime);
            XFlush(display_);
            DropOrLeave();
          }
          break;
        case SelectionRequest: Serve(event.xselectionrequest); break;
        case ClientMessage: Answered(event.xclient); break;
        default: break;
      }
    }
  }

  void Begin(Time time) {
    XSetSelectionOwner(display_, selection_, window_, time);
    const int grabbed = XGrabPointer(display_, window_, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                     GrabModeAsync, None, None, time);
    XSync(display_, False);
    dragging_ = grabbed == GrabSuccess;
  }

  // The pointer moved: the window under it is told, once the last one it was told of
  // has answered.
  void ReportMove() {
    if (statusPending_) return;
    moved_ = false;
    const int x = movedX_, y = movedY_;
    const Window target = AwareWindowAt(x, y);
    if (target != target_) {
      if (target_ != None) Send(leave_, 0, 0, 0);
      target_ = target;
      accepted_ = false;
      if (target_ != None) Send(enter_, 5L << 24, static_cast<long>(uriList_), 0);
    }
    answer_.reset();
    if (target_ == None) return;
    Send(position_, 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(copy_));
    statusPending_ = true;
  }

  void Answered(const XClientMessageEvent& message) {
    if (message.message_type == status_ && statusPending_ && static_cast<Window>(message.data.l[0]) == target_) {
      statusPending_ = false;
      accepted_ = (message.data.l[1] & 1) != 0;
      answer_ = accepted_;
      if (released_) {
        DropOrLeave();
      } else if (moved_) {
        ReportMove();
      }
    } else if (message.message_type == finished_ && dropSent_) {
      taken_ = (message.data.l[1] & 1) != 0;
      End();
    }
  }

  // After the release, once the last move is answered.
  void DropOrLeave() {
    if (statusPending_ || ended_ || dropSent_) return;
    if (target_ != None && accepted_) {
      Send(drop_, 0, CurrentTime, 0);
      dropSent_ = true;
      return;
    }
    if (target_ != None) Send(leave_, 0, 0, 0);
    End();
  }

  void End() {
    ended_ = true;
    if (XGetSelectionOwner(display_, selection_) == window_) XSetSelectionOwner(display_, selection_, None, CurrentTime);
    XFlush(display_);
  }

  // The topmost window at (x, y) that speaks XDND, or None.
  Window AwareWindowAt(int x, int y) {
    const Window root = DefaultRootWindow(display_);
    Window parent = root;
    for (;;) {
      int tx, ty;
      Window child = None;
      XTranslateCoordinates(display_, root, parent, x, y, &tx, &ty, &child);
      if (child == None) return None;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(display_, child, aware_, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data != nullptr) XFree(data);
      if (type != None) return child;
      parent = child;
    }
  }

  void Send(Atom type, long l1, long l2, long l3, long l4 = 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target_;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(window_);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display_, target_, False, NoEventMask, &event);
    XFlush(display_);
  }

  void Serve(const XSelectionRequestEvent& request) {
    XEvent answer{};
    answer.xselection.type = SelectionNotify;
    answer.xselection.requestor = request.requestor;
    answer.xselection.selection = request.selection;
    answer.xselection.target = request.target;
    answer.xselection.time = request.time;
    answer.xselection.property = None;
    if (request.selection == selection_ && request.target == uriList_ && request.property != None) {
      XChangeProperty(display_, request.requestor, request.property, uriList_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list_.data()), static_cast<int>(list_.size()));
      answer.xselection.property = request.property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &answer);
    XFlush(display_);
  }

  Display* display_ = nullptr;
  std::string list_;
  Window window_ = None;
  Window target_ = None;
  bool dragging_ = false;
  bool released_ = false;
  bool moved_ = false;          // a move not reported yet
  int movedX_ = 0, movedY_ = 0;  // where it went
  bool statusPending_ = false;  // the last move reported, its answer not come yet
  bool accepted_ = false;
  std::optional<bool> answer_;  // the answer to the last move reported
  bool dropSent_ = false;
  bool ended_ = false;
  bool taken_ = false;
  Atom aware_, enter_, position_, status_, leave_, drop_, finished_, selection_, copy_, uriList_;
};

// A file manager on a display: a process of its own whose drag source opens its window
// around (x, y) and follows its events until the drag ends (or a minute passes), as
// promptly as a program that waits on nothing else. What it reached comes back through a
// pipe: 'd' the drag began, then 't' it was dropped and taken, or 'l' it ended otherwise.
class FileManager {
 public:
  FileManager(const std::string& displayName, const std::string& uriList, int x, int y) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      DragSource drag(displayName, uriList);
      bool began = false;
      auto tell = [&](char stage) { return write(fds[1], &stage, 1) == 1; };
      if (drag.Open(x, y) && tell('o')) {
        drag.FollowUntil([&] {
          if (drag.Dragging() && !began) began = tell('d');
          return drag.Ended();
        }, 60s);
        if (drag.Ended()) tell(drag.Taken() ? 't' : 'l');
      }
      _exit(0);
    }
    close(fds[1]);
    stages_ = fds[0];
  }
  ~FileManager() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stages_ >= 0) close(stages_);
  }

  // Waits until the file manager reached `stage`; false when it did not in time.
  bool Reached(char stage, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] {
      pollfd watch{stages_, POLLIN, 0};
      char got = 0;
      while (stages_ >= 0 && poll(&watch, 1, 0) > 0 && read(stages_, &got, 1) == 1) reached_.push_back(got);
      return reached_.find(stage) != std::string::npos;
    }, limit);
  }

 private:
  pid_t pid_ = -1;
  int stages_ = -1;
  std::string reached_;
};

// The tree a user copies: an empty folder, an empty file, a file of three chunks and
// names that are not ASCII, every file dated in the past (an even second: dates travel in
// two-second steps).
fs::path MakeTree(const fs::path& folder) {
  const fs::path tree = folder / "tree";
  fs::create_directories(tree / "empty");
  fs::create_directories(tree / "Grüße" / "東京");
  std::ofstream(tree / "zero.bin").close();
  std::ofstream(tree / "Grüße" / "東京" / "½ Köln.txt") << "non-ASCII names";
  std::vector<char> big(20000000);
  std::mt19937 random(11);
  for (char& byte : big) byte = static_cast<char>(random());
  std::ofstream(tree / "Grüße" / "big.bin", std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file()) continue;
    const timespec times[2] = {{1588748890, 0}, {1588748890, 0}};
    ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
  }
  return tree;
}

// Every folder and file below `root`: the folders by name, the files with their size,
// their bytes' hash and their modification time.
std::map<std::string, std::string> Describe(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      entries[name] = "folder";
      continue;
    }
    struct stat facts {};
    ::stat(entry.path().c_str(), &facts);
    entries[name] = std::to_string(facts.st_size) + " bytes, hash " +
                    std::to_string(std::hash<std::string>{}(ReadWholeFile(entry.path()))) + ", modified " +
                    std::to_string(facts.st_mtim.tv_sec);
  }
  return entries;
}

std::size_t CountEntries(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    ++count;
  return count;
}

class FileTransferE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = pair.Start();
    ASSERT_TRUE(problem.empty()) << problem;
    fs::create_directories(serverTarget);
    fs::create_directories(clientTarget);
  }

  // The server's user pushes the pointer against its right edge: the server forwards.
  void CrossFromServer() {
    MoveTo(serverDisplay, Width / 2, Height / 2);
    std::this_thread::sleep_for(150ms);  // past the hold-off of any earlier switch
    MoveTo(serverDisplay, Width - 1, Height / 2);
    ASSERT_TRUE(WaitFor([&] { return OverlayShown(serverDisplay); }, 5s)) << "the server did not hand over";
    ASSERT_TRUE(WaitUntilForwarding(serverDisplay, clientDisplay)) << "the server's input did not reach the client";
  }
  // The server's mouse carries the client's pointer onto the client's left edge: the
  // client hands the input back.
  void ReturnToServer() {
    for (int i = 0; i < 40 && OverlayShown(serverDisplay) && !OverlayShown(clientDisplay); ++i) {
      MoveBy(serverDisplay, -40, 0);
      WaitFor([&] { return OverlayShown(clientDisplay) || !OverlayShown(serverDisplay); }, 80ms);
    }
    ASSERT_TRUE(WaitFor([&] { return !OverlayShown(serverDisplay); })) << "the input did not come back";
  }

  static bool ProgressShown(VirtualDisplay& display) { return !display.FindShownWindows(ProgressCaption).empty(); }

  // Waits until `copy` holds what `original` holds (names, bytes, dates).
  static void ExpectSameTree(const fs::path& original, const fs::path& copy) {
    const std::map<std::string, std::string> expected = Describe(original);
    WaitFor([&] { return CountEntries(copy) >= expected.size(); }, 60s);
    std::map<std::string, std::string> arrived;
    WaitFor([&] { return (arrived = Describe(copy)) == expected; }, 5s);
    EXPECT_EQ(arrived, expected);
  }

  // The user of `from` drags `uriList` from the middle of its screen onto its edge facing
  // the other computer (x = `edgeX`) and lets go on the overlay there. Whether the
  // overlay took the drop.
  bool DragOntoTheEdge(VirtualDisplay& from, int edgeX, const std::string& uriList) {
    DragSource drag(from.Name(), uriList);
    EXPECT_TRUE(drag.Start(Width / 2, Height / 2)) << "the drag could not start";
    std::this_thread::sleep_for(150ms);  // past the hold-off of any earlier switch
    drag.MoveTo(edgeX, Height / 2);
    EXPECT_TRUE(WaitFor([&] { return OverlayShown(from); }, 5s)) << "no hand-over during the drag";
    // The drag goes on over the overlay (moved by distances: input is forwarded now).
    std::optional<bool> answer;
    for (int i = 0; i < 20 && !answer; ++i) answer = drag.MoveBy(edgeX == 0 ? 3 : -3, i % 2 == 0 ? 2 : -2);
    EXPECT_TRUE(answer.has_value()) << "the overlay did not answer the drag";
    return drag.Drop();
  }

  const XErrorsIgnored vanishingWindows;  // dialogs and completion lists come and go
  ConnectedPair pair;
  VirtualDisplay& serverDisplay = pair.serverDisplay;
  VirtualDisplay& clientDisplay = pair.clientDisplay;
  TempDir source;
  const std::string serverTarget = pair.serverFolder.path + "/received";
  const std::string clientTarget = pair.clientFolder.path + "/received";
};

TEST_F(FileTransferE2e, ACopiedTreeArrivesWholeThroughTheFolderDialog) {
  const fs::path tree = MakeTree(source.path);
  ASSERT_TRUE(CopyWithXclip(serverDisplay, "text/uri-list", FileUri(tree.string()) + "\r\n"));
  CrossFromServer();
  ASSERT_TRUE(ChooseFolder(clientDisplay, "Select Target Directory for: tree  ...", clientTarget)) << "no folder chosen";
  ExpectSameTree(tree, fs::path(clientTarget) / "tree");
  EXPECT_TRUE(WaitFor([&] { return !ProgressShown(clientDisplay); })) << "the progress window stayed up";
}

// The drag comes from a program on the client, crosses to the server and is dropped on
// the client's overlay. The drag held the pointer: the overlay takes it once the drag
// lets go, and the release that ended the drag leaves no button down on either side.
TEST_F(FileTransferE2e, ATreeDroppedOnTheOverlayArrivesWhole) {
  const fs::path tree = MakeTree(source.path);
  ASSERT_TRUE(DragOntoTheEdge(clientDisplay, 0, FileUri(tree.string()) + "\r\n")) << "the drop was not taken";
  ASSERT_TRUE(ChooseFolder(serverDisplay, "Select Target Directory for: tree  ...", serverTarget)) << "no folder chosen";
  ExpectSameTree(tree, fs::path(serverTarget) / "tree");

  EXPECT_TRUE(WaitFor([&] {
    const int grab = XGrabPointer(clientDisplay.X(), DefaultRootWindow(clientDisplay.X()), False, 0, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
    if (grab == GrabSuccess) XUngrabPointer(clientDisplay.X(), CurrentTime);
    XSync(clientDisplay.X(), False);
    return grab == AlreadyGrabbed;
  }, 2s)) << "the overlay did not take the pointer after the drag";
  EXPECT_FALSE(AnyButtonDown(clientDisplay));
  EXPECT_FALSE(AnyButtonDown(serverDisplay));
  // The input still goes across.
  const auto before = Pointer(serverDisplay);
  MoveBy(clientDisplay, -30, 0);
  EXPECT_TRUE(WaitFor([&] { return Pointer(serverDisplay)[0] == before[0] - 30; }, 2s));
}

// The server's mouse drives the client, and its user drags a tree in a program on the
// client back over the client's edge facing the server. The button that holds the drag
// comes up over the server's own desktop and never reaches the client: the client ends
// the drag on its own overlay, and the tree is offered to the server as for any drop.
TEST_F(FileTransferE2e, ADragCarriedBackByThePeersMouseIsDroppedOnTheOverlay) {
  const fs::path tree = MakeTree(source.path);
  CrossFromServer();
  // Into the client's screen, where a file manager's window is under the pointer.
  for (int i = 0; i < 4; ++i) MoveBy(serverDisplay, 100, 0);
  ASSERT_TRUE(WaitFor([&] { return Pointer(clientDisplay)[0] >= 300; })) << Pointer(clientDisplay)[0];
  std::this_thread::sleep_for(100ms);  // the last moves have arrived
  const auto at = Pointer(clientDisplay);
  FileManager fileManager(clientDisplay.Name(), FileUri(tree.string()) + "\r\n", at[0], at[1]);
  ASSERT_TRUE(fileManager.Reached('o')) << "the file manager did not start";
  Button(serverDisplay, 1, true);
  ASSERT_TRUE(fileManager.Reached('d')) << "the server's button did not start the drag";

  // The drag goes over the client's left edge; the client hands the input back.
  for (int i = 0; i < 40 && OverlayShown(serverDisplay) && !OverlayShown(clientDisplay); ++i) {
    MoveBy(serverDisplay, -40, 0);
    WaitFor([&] { return OverlayShown(clientDisplay) || !OverlayShown(serverDisplay); }, 80ms);
  }
  ASSERT_TRUE(WaitFor([&] { return !OverlayShown(serverDisplay); })) << "the input did not come back";
  Button(serverDisplay, 1, false);  // over the server's desktop
  EXPECT_TRUE(fileManager.Reached('t')) << "the drag did not end on the client's overlay";

  ASSERT_TRUE(ChooseFolder(serverDisplay, "Select Target Directory for: tree  ...", serverTarget)) << "no folder chosen";
  ExpectSameTree(tree, fs::path(serverTarget) / "tree");
  EXPECT_FALSE(AnyButtonDown(clientDisplay));
  EXPECT_FALSE(AnyButtonDown(serverDisplay));
}

// A list that holds anything but local files is refused while it is dragged, and a
// release over the overlay then offers nothing.
TEST_F(FileTransferE2e, ADragOfOtherThanLocalFilesIsRefused) {
  std::ofstream(fs::path(source.path) / "local.txt") << "local";
  const std::string list = FileUri(source.path + "/local.txt") + "\r\nhttps://example.org/remote.txt\r\n";
  EXPECT_FALSE(DragOntoTheEdge(serverDisplay, Width - 1, list));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(clientDisplay.FindShownWindows("Select Target Directory for: local.txt remote.txt  ...").empty());
  EXPECT_FALSE(AnyButtonDown(serverDisplay));
  EXPECT_FALSE(AnyButtonDown(clientDisplay));
}

TEST_F(FileTransferE2e, AbortOnTheReceiverLeavesBothSidesReadyForTheNextTransfer) {
  const fs::path large = fs::path(source.path) / "large.bin";
  {
    std::ofstream(large).close();
    fs::resize_file(large, 1u << 30);  // sparse: quick to make, long to copy
  }
  ASSERT_TRUE(CopyWithXclip(serverDisplay, "text/uri-list", FileUri(large.string()) + "\r\n"));
  CrossFromServer();
  ASSERT_TRUE(ChooseFolder(clientDisplay, "Select Target Directory for: large.bin  ...", clientTarget)) << "no folder chosen";
  ASSERT_TRUE(WaitFor([&] { return ProgressShown(clientDisplay) && CountEntries(clientTarget) > 0; }, 20s))
      << "the transfer did not start";

  const Window progress = clientDisplay.FindShownWindows(ProgressCaption).front();
  ClickAt(clientDisplay, progress, 877 - 8 - 113 / 2, 220 - 8 - 38 / 2);  // Abort
  EXPECT_TRUE(WaitFor([&] { return !ProgressShown(clientDisplay); })) << "the progress window stayed up";
  EXPECT_TRUE(WaitFor([&] { return CountEntries(clientTarget) == 0; })) << "a partial file was left";

  // At once a new transfer: the server's user comes back, copies another file and
  // crosses again.
  const fs::path small = fs::path(source.path) / "next.txt";
  std::ofstream(small) << "the next transfer";
  ReturnToServer();
  ASSERT_TRUE(CopyWithXclip(serverDisplay, "text/uri-list", FileUri(small.string()) + "\r\n"));
  CrossFromServer();
  // The dialog opens in the folder chosen last: Enter alone sends the file there.
  ASSERT_TRUE(ChooseFolder(clientDisplay, "Select Target Directory for: next.txt  ...", "")) << "no folder chosen";
  EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(clientTarget + "/next.txt") == "the next transfer"; }));
  EXPECT_EQ(CountEntries(clientTarget), 1u);
  if (HasFailure()) std::fprintf(stderr, "SERVER:\n%s\nCLIENT:\n%s\n", pair.server->Output().c_str(), pair.client->Output().c_str());
}

}  // namespace
}  // namespace tandrel::e2e
