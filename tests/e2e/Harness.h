// End-to-end harness: a private Xvfb display, the tandrel program started on it with
// its own settings folder, its standard error collected, and a few Xlib looks at its
// windows. Every run picks a free display number (Xvfb -displayfd) and its own port.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tandrel::e2e {

using namespace std::chrono_literals;

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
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
    if (display_ != nullptr) XCloseDisplay(display_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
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
  std::string name_;
  Display* display_ = nullptr;
};

// The program on a display, with its own settings folder and output file.
class Program {
 public:
  Program(VirtualDisplay& display, const std::string& folder, std::vector<std::string> arguments)
      : output_(folder + "/output.txt"),
        child_(Arguments(std::move(arguments)),
               {"DISPLAY=" + display.Name(), "XDG_CONFIG_HOME=" + folder + "/config",
                "XDG_RUNTIME_DIR=" + folder, "USERDOMAIN=e2e"},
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
  // Waits until the output holds `line` (or a line starting with it) `times` times.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = 10s, std::size_t times = 1) {
    return WaitFor([&] { return CountLines(line) >= times; }, limit);
  }

 private:
  static std::vector<std::string> Arguments(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TANDREL_BINARY);
    return arguments;
  }
  std::string output_;
  Child child_;
};

}  // namespace tandrel::e2e
