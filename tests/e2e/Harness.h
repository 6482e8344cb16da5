// End-to-end harness: a private Xvfb display, the tandrel program started on it with
// its own settings folder, its standard error collected, and a few Xlib looks at its
// windows. Every run picks a free display number (Xvfb -displayfd) and its own port.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/SecureHandshake.h"
#include "support/FreePort.h"

extern char** environ;

namespace tandrel::e2e {

using namespace std::chrono_literals;

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A child process with its standard error (and output) in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
        const std::string& outputFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& extra : extraEnv) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(extra);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (Running()) {
      kill(pid_, SIGKILL);
      Wait(5s);
    }
  }
  bool Started() const { return pid_ > 0; }
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  void Signal(int signal) {
    if (Running()) kill(pid_, signal);
  }
  // The exit code, or -1 when it did not end in time or ended by a signal.
  int Wait(std::chrono::milliseconds limit) {
    WaitFor([this] { return !Running(); }, limit);
    if (!exited_ || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A private X display.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& geometry = "1366x768x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", geometry,
                                  "-nolisten", "tcp", "-noreset"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
    if (!name_.empty()) display_ = XOpenDisplay(name_.c_str());
  }
  ~VirtualDisplay() {
    StopTray();
    Kill();
  }
  // The X server ends, as at logout: every client's connection breaks.
  void Kill() {
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // A desktop's notification area: a stand-alone tray owns the display's tray selection.
  bool StartTray() {
    if (display_ == nullptr) return false;
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    std::vector<std::string> env{"DISPLAY=" + name_};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{"/usr/bin/trayer"};
    std::vector<char*> args{argv[0].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&trayPid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) trayPid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    return trayPid_ > 0 && WaitFor([&] { return XGetSelectionOwner(display_, selection) != 0; });
  }
  void StopTray() {
    if (trayPid_ <= 0) return;
    kill(trayPid_, SIGTERM);
    int status;
    waitpid(trayPid_, &status, 0);
    trayPid_ = -1;
  }
  bool Ready() const { return display_ != nullptr; }
  const std::string& Name() const { return name_; }
  Display* X() const { return display_; }

  // The first of the program's windows whose name is `title`, or 0.
  Window FindWindow(const std::string& title) {
    const std::vector<Window> found = FindWindows(title);
    return found.empty() ? 0 : found.front();
  }
  // Every window of the program's whose name is `title` and that is shown.
  std::vector<Window> FindShownWindows(const std::string& title) {
    std::vector<Window> shown;
    for (Window window : FindWindows(title))
      if (IsShown(window)) shown.push_back(window);
    return shown;
  }
  std::vector<Window> FindWindows(const std::string& title) {
    std::vector<Window> found;
    FindIn(DefaultRootWindow(display_), title, found);
    return found;
  }
  bool IsShown(Window window) {
    XWindowAttributes attributes{};
    XSync(display_, False);
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    return attributes.map_state == IsViewable;
  }
  // Types a key chord into `window` (given the keyboard focus first), as a person would.
  void TypeChord(Window window, std::vector<KeySym> keys) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (KeySym key : keys) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, 0);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *key), False, 0);
    XSync(display_, False);
  }

  // What a desktop's close button does: ask the window to close itself.
  void RequestClose(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  void FindIn(Window parent, const std::string& title, std::vector<Window>& found) {
    Window root, parentOut, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, parent, &root, &parentOut, &children, &count) == 0) return;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        if (title == name && HasClass(children[i])) found.push_back(children[i]);
        XFree(name);
      }
      FindIn(children[i], title, found);
    }
    if (children != nullptr) XFree(children);
  }

  // The program's own windows carry a class; helper windows of the toolkit do not.
  bool HasClass(Window window) {
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint) == 0) return false;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return true;
  }

  pid_t pid_ = -1;
  pid_t trayPid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

// The clipboard of a display through a third-party program (xclip): what a person copies
// there (it keeps serving in the background until another program owns the clipboard) and
// what a paste of one type gives, nothing when the paste fails.
inline bool CopyWithXclip(const VirtualDisplay& display, const std::string& type, const std::string& bytes) {
  TempDir folder;
  const std::string file = folder.path + "/copied";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string command = "DISPLAY=" + display.Name() + " xclip -selection clipboard -t '" + type + "' -i " + file;
  return std::system(command.c_str()) == 0;
}
inline std::optional<std::string> PasteWithXclip(const VirtualDisplay& display, const std::string& type) {
  // Bounded: an owner that no longer answers would hold xclip forever.
  const std::string command =
      "DISPLAY=" + display.Name() + " timeout 30 xclip -selection clipboard -t '" + type + "' -o 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return bytes;
}

// A person's devices on a display, through XTest; and what the display shows of them.
inline void MoveTo(VirtualDisplay& display, int x, int y) {
  XTestFakeMotionEvent(display.X(), 0, x, y, CurrentTime);
  XSync(display.X(), False);
}
inline void MoveBy(VirtualDisplay& display, int dx, int dy) {
  XTestFakeRelativeMotionEvent(display.X(), dx, dy, CurrentTime);
  XSync(display.X(), False);
}
inline void Key(VirtualDisplay& display, KeySym key, bool down) {
  XTestFakeKeyEvent(display.X(), XKeysymToKeycode(display.X(), key), down, CurrentTime);
  XSync(display.X(), False);
}
inline void Tap(VirtualDisplay& display, KeySym key) {
  Key(display, key, true);
  Key(display, key, false);
}
inline void Button(VirtualDisplay& display, unsigned button, bool down) {
  XTestFakeButtonEvent(display.X(), button, down, CurrentTime);
  XSync(display.X(), False);
}
// A click of the left button at a point of a window (window coordinates).
inline void ClickAt(VirtualDisplay& display, Window window, int x, int y) {
  int rootX = 0, rootY = 0;
  Window child = 0;
  XTranslateCoordinates(display.X(), window, DefaultRootWindow(display.X()), x, y, &rootX, &rootY, &child);
  MoveTo(display, rootX, rootY);
  Button(display, 1, true);
  Button(display, 1, false);
}
// Types `text` (letters, digits and the punctuation of a path) into the window that has
// the keyboard focus, with Shift where the layout needs it. With `pauseAfterSlash`, a
// moment after each '/' (a folder dialog goes into the folder typed so far there).
inline void TypeText(VirtualDisplay& display, const std::string& text,
                     std::chrono::milliseconds pauseAfterSlash = std::chrono::milliseconds(0)) {
  for (const char c : text) {
    KeySym symbol = NoSymbol;
    switch (c) {
      case '/': symbol = XK_slash; break;
      case '-': symbol = XK_minus; break;
      case '.': symbol = XK_period; break;
      case '_': symbol = XK_underscore; break;
      case ' ': symbol = XK_space; break;
      default: symbol = XStringToKeysym(std::string(1, c).c_str());
    }
    const KeyCode code = XKeysymToKeycode(display.X(), symbol);
    if (code == 0) continue;
    const bool shift = XkbKeycodeToKeysym(display.X(), code, 0, 0) != symbol;
    if (shift) Key(display, XK_Shift_L, true);
    XTestFakeKeyEvent(display.X(), code, True, CurrentTime);
    XTestFakeKeyEvent(display.X(), code, False, CurrentTime);
    if (shift) Key(display, XK_Shift_L, false);
    XSync(display.X(), False);
    if (c == '/' && pauseAfterSlash.count() > 0) std::this_thread::sleep_for(pauseAfterSlash);
  }
}
// Whether any pointer button is down on the display.
inline bool AnyButtonDown(VirtualDisplay& display) {
  Window root, child;
  int x, y, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display.X(), DefaultRootWindow(display.X()), &root, &child, &x, &y, &wx, &wy, &mask);
  return (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
}
inline std::array<int, 2> Pointer(VirtualDisplay& display) {
  Window root, child;
  int x = 0, y = 0, wx, wy;
  unsigned mask;
  XQueryPointer(display.X(), DefaultRootWindow(display.X()), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}
inline bool KeyDown(VirtualDisplay& display, KeySym key) {
  char keys[32];
  XQueryKeymap(display.X(), keys);
  const KeyCode code = XKeysymToKeycode(display.X(), key);
  return (keys[code / 8] & (1 << (code % 8))) != 0;
}
// Whether the capture overlay is up on the display.
inline bool OverlayShown(VirtualDisplay& display) {
  return !display.FindShownWindows("FormMouseCapture").empty();
}

// While one lives, an X error (a window that a program destroyed while it was looked at)
// is ignored instead of ending the test process.
class XErrorsIgnored {
 public:
  XErrorsIgnored() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~XErrorsIgnored() { XSetErrorHandler(previous_); }
  XErrorsIgnored(const XErrorsIgnored&) = delete;
  XErrorsIgnored& operator=(const XErrorsIgnored&) = delete;

 private:
  int (*previous_)(Display*, XErrorEvent*);
};

// The receiving user picks `folder` in the folder dialog titled `title`: types its path
// into the dialog and presses Enter. False when no such dialog came or it stayed open.
// With no folder given, the dialog is confirmed on the folder it opened in.
inline bool ChooseFolder(VirtualDisplay& display, const std::string& title, const std::string& folder) {
  const XErrorsIgnored closing;  // the dialog's window goes when it closes
  Window dialog = 0;
  if (!WaitFor([&] {
        const std::vector<Window> shown = display.FindShownWindows(title);
        dialog = shown.empty() ? 0 : shown.front();
        return dialog != 0;
      }, 10s))
    return false;
  std::this_thread::sleep_for(300ms);  // the dialog settles on its first folder
  // Keys go to the window with the focus: typed before the dialog has it, they are lost
  // and Enter takes whatever folder the line names then (on a busy machine, a part of the
  // path that exists).
  WaitFor([&] {
    XSetInputFocus(display.X(), dialog, RevertToParent, CurrentTime);
    XSync(display.X(), False);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display.X(), &focus, &revert);
    return focus == dialog;
  }, 3s);
  std::this_thread::sleep_for(100ms);
  // Whatever the line holds (an earlier try's keys) goes first.
  Key(display, XK_Control_L, true);
  Tap(display, XK_a);
  Key(display, XK_Control_L, false);
  Tap(display, XK_BackSpace);
  // Typing a '/' makes the dialog go into that folder and empty its line, a moment later
  // (it reads the folder on a thread of its own): keys typed before it has done so are
  // lost with the line. So the path is typed a folder at a time, and ends with a '/', so
  // that whether the line still holds the path or the dialog already stands in the folder
  // with an empty line, Enter takes that folder.
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  TypeText(display, path, 150ms);
  std::this_thread::sleep_for(400ms);  // the last keys and the completion list are handled
  // The first Enter may only close the completion list that typing opened.
  for (int i = 0; i < 3 && display.IsShown(dialog); ++i) {
    std::this_thread::sleep_for(200ms);
    Tap(display, XK_Return);
    WaitFor([&] { return !display.IsShown(dialog); }, 1s);
  }
  return !display.IsShown(dialog);
}

// A local path as a file: URI, as a file manager puts it in a text/uri-list.
inline std::string FileUri(const std::string& path) {
  static const char* digits = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return uri;
}

// Watches every raw key, button and motion event of a display (as the X server sees its
// devices), on a connection of its own.
class RawWatcher {
 public:
  struct Event {
    int type = 0;    // XI_RawKeyPress, XI_RawButtonPress, XI_RawMotion, ...
    int detail = 0;  // key code or button
    double dx = 0;
    double dy = 0;
    std::chrono::steady_clock::time_point at;
  };

  explicit RawWatcher(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
    if (display_ == nullptr) return;
    int event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error)) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
      XISetMask(bits, type);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
  }
  ~RawWatcher() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  int Fd() const { return ConnectionNumber(display_); }

  // Every event that arrived so far.
  std::vector<Event> Drain() {
    std::vector<Event> events;
    while (XPending(display_) > 0) {
      XEvent x;
      XNextEvent(display_, &x);
      if (x.xcookie.type != GenericEvent || x.xcookie.extension != opcode_) continue;
      if (!XGetEventData(display_, &x.xcookie)) continue;
      const auto* raw = static_cast<XIRawEvent*>(x.xcookie.data);
      Event event{raw->evtype, raw->detail, 0, 0, std::chrono::steady_clock::now()};
      const double* value = raw->raw_values;
      for (int axis = 0; axis < raw->valuators.mask_len * 8 && axis < 2; ++axis) {
        if (!XIMaskIsSet(raw->valuators.mask, axis)) continue;
        (axis == 0 ? event.dx : event.dy) = *value++;
      }
      events.push_back(event);
      XFreeEventData(display_, &x.xcookie);
    }
    return events;
  }

  // Waits until an event matches, taking each event as soon as it arrives (the time of
  // an event is when it was read, so this must not sleep between looks).
  bool WaitFor(const std::function<bool(const Event&)>& match, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const Event& event : Drain())
        if (match(event)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watch{Fd(), POLLIN, 0};
      poll(&watch, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_ = nullptr;
  int opcode_ = 0;
};

// A settings file for a first start with a given identity and, for a server, the
// identities it admitted before. Loading stops after these (or after `moreLines`, stored
// values that follow the identity in the file's order); the rest keep defaults.
// The identity a seeded computer has: a secret made from its ConnectID, so that a server
// can be seeded with its clients' keys.
inline tandrel::net::IdentityKeyPair SeededIdentity(std::uint32_t connectId) {
  tandrel::net::SecretKey secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(connectId >> (8 * (i % 4)));
  secret[31] = 0x5E;
  return tandrel::net::IdentityFromSecret(secret);
}

inline std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A computer's settings folder before its first start: its ConnectID and identity, and for a
// server the clients it admitted before. `admitted` are Tandrel clients, known by the keys of
// their seeded identities (and by their ConnectIDs, as any admitted client); `plainAdmitted`
// are known by their ConnectIDs alone (a peer that speaks the plain wire).
inline void SeedSettings(const std::string& folder, std::uint32_t connectId,
                         const std::vector<std::uint32_t>& admitted = {}, const std::string& moreLines = "",
                         const std::vector<std::uint32_t>& plainAdmitted = {}) {
  std::filesystem::create_directories(folder + "/config/tandrel");
  {
    const std::string path = folder + "/config/tandrel/identity.key";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string line = "tandrel-identity 1 " + Hex(SeededIdentity(connectId).Secret) + "\n";
    if (fd >= 0) {
      [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  std::ofstream out(folder + "/config/tandrel/settings.conf");
  std::vector<std::uint32_t> known = admitted;
  known.insert(known.end(), plainAdmitted.begin(), plainAdmitted.end());
  if (!known.empty()) {
    std::vector<std::uint8_t> record(1028, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) record[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, static_cast<std::uint32_t>(known.size()));
    for (std::size_t i = 0; i < known.size(); ++i) put(4 + 4 * i, known[i]);
    out << "idrecord=binary:" << Hex(record) << "\n";
  }
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    std::vector<std::uint8_t> entry;
    const auto key = SeededIdentity(admitted[i]).Public;
    entry.insert(entry.end(), key.begin(), key.end());
    for (int b = 0; b < 4; ++b) entry.push_back(static_cast<std::uint8_t>(admitted[i] >> (8 * b)));
    out << "KnownClient" << i + 1 << "=binary:" << Hex(entry) << "\n";
  }
  out << "ConnectID=dword:" << static_cast<std::int32_t>(connectId) << "\n" << moreLines;
}

// The program on a display, with its own settings folder and output file.
class Program {
 public:
  // `domain` names the computer in the user label (login@domain).
  // `extraEnv` adds or replaces environment variables ("NAME=value").
  Program(VirtualDisplay& display, const std::string& folder, std::vector<std::string> arguments,
          const std::string& domain = "e2e", std::vector<std::string> extraEnv = {})
      : output_(folder + "/output.txt"),
        child_(Arguments(std::move(arguments)), Environment(display, folder, domain, std::move(extraEnv)),
               output_) {}

  Child& Process() { return child_; }
  std::string Output() const { return ReadWholeFile(output_); }
  std::size_t CountLines(const std::string& line) const {
    const std::string text = Output();
    std::size_t count = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
      if (at == 0 || text[at - 1] == '\n') ++count;
    return count;
  }
  // Waits until the output contains `text` anywhere.
  bool WaitForText(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  // Waits until the output holds the whole line `line` `times` times.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = 10s, std::size_t times = 1) {
    return WaitFor([&] { return CountLines(line) >= times; }, limit);
  }

 private:
  static std::vector<std::string> Environment(VirtualDisplay& display, const std::string& folder,
                                              const std::string& domain, std::vector<std::string> extra) {
    std::vector<std::string> env{"DISPLAY=" + display.Name(), "XDG_CONFIG_HOME=" + folder + "/config",
                                 "XDG_RUNTIME_DIR=" + folder, "USERDOMAIN=" + domain};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  static std::vector<std::string> Arguments(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TANDREL_BINARY);
    return arguments;
  }
  std::string output_;
  Child child_;
};

// A server and its client on the server's right, each a program on a display of its
// own, connected and admitted (the server knows the client), with pointer acceleration
// off so that a move travels exactly the distance it was made.
// Two computers: a display each, with a settings folder and the program started on it.
struct TwoComputers {
  VirtualDisplay serverDisplay{"1024x768x24"};
  VirtualDisplay clientDisplay{"1024x768x24"};
  TempDir serverFolder;
  TempDir clientFolder;
  std::unique_ptr<Program> server;
  std::unique_ptr<Program> client;
};

struct ConnectedPair : TwoComputers {
  static constexpr int Width = 1024;
  static constexpr int Height = 768;

  // Empty when both run and the handshake is done; otherwise what went wrong.
  std::string Start() {
    if (!serverDisplay.Ready() || !clientDisplay.Ready()) return "Xvfb did not start";
    for (VirtualDisplay* display : {&serverDisplay, &clientDisplay}) {
      XChangePointerControl(display->X(), True, True, 1, 1, 0);
      XSync(display->X(), False);
    }
    SeedSettings(serverFolder.path, 1111, {2222}, storedOptions);
    SeedSettings(clientFolder.path, 2222, {}, storedOptions);
    serverPort = testing::FreePort();
    const std::string port = std::to_string(serverPort);
    server = std::make_unique<Program>(serverDisplay, serverFolder.path,
                                       std::vector<std::string>{"--server", "--allow-nonlocal", "--port", port});
    if (!server->WaitForLine("Accepting connections")) return "the server did not start\n" + server->Output();
    const std::string clientPort = clientPortFor ? std::to_string(clientPortFor(serverPort)) : port;
    client = std::make_unique<Program>(clientDisplay, clientFolder.path,
                                       std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", clientPort});
    if (!client->WaitForText("Handshake with: ")) return "the client was not admitted\n" + client->Output();
    if (!server->WaitForText("UDP Connection accepted from: ")) return "the server did not admit\n" + server->Output();
    return {};
  }

  // The port the client is pointed at, given the server's (a relay between them); unset,
  // the server's own.
  std::function<std::uint16_t(std::uint16_t serverPort)> clientPortFor;
  // Stored values both computers start with, after their identities (SeedSettings).
  std::string storedOptions;
  std::uint16_t serverPort = 0;
};

// What the keys typed into a window of a display give, as a program reads them there: a
// window of its own with the keyboard focus, whose key presses are looked up in the
// display's keyboard map as it stands when each press is read.
class TypedText {
 public:
  explicit TypedText(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
    WaitFor([&] {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display_, window_, &attributes);
      return attributes.map_state == IsViewable;
    });
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~TypedText() { XCloseDisplay(display_); }

  // The text typed so far.
  const std::u32string& Text() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type != KeyPress) continue;
      char bytes[16];
      KeySym keysym = NoSymbol;
      XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
      if ((event.xkey.state & Mod1Mask) != 0 || keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L)
        altSeen = true;
      if (keysym >= 0x20 && keysym <= 0xFF && keysym != 0x7F) text_.push_back(static_cast<char32_t>(keysym));
      else if (keysym == XK_EuroSign) text_.push_back(U'€');
      else if ((keysym & 0xFF000000) == 0x01000000) text_.push_back(static_cast<char32_t>(keysym & 0xFFFFFF));
    }
    return text_;
  }
  bool altSeen = false;

 private:
  Display* display_;
  Window window_ = 0;
  std::u32string text_;
};

// A nudge on `from` that moves the pointer of `to` shows the input is forwarded (the
// overlay maps a moment before capture starts behind it). The crossing itself places the
// pointer, so this returns once the pointer rests.
inline bool WaitUntilForwarding(VirtualDisplay& from, VirtualDisplay& to) {
  for (int i = 0; i < 60; ++i) {
    const auto before = Pointer(to);
    MoveBy(from, i % 2 == 0 ? 1 : -1, 0);
    if (WaitFor([&] { return Pointer(to) != before; }, 50ms)) {
      for (auto last = Pointer(to);; last = Pointer(to)) {
        std::this_thread::sleep_for(100ms);
        if (Pointer(to) == last) return true;
      }
    }
  }
  return false;
}

}  // namespace tandrel::e2e
