// Runs the probe window (a plain Wayland client) in a test desktop and collects what it saw:
// a test waits for a line, or asks which keys the window believes are held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::wayland_e2e {

class Desktop;

class ProbeWindow {
 public:
  // Starts the window with the desktop's environment; Started() says whether it is running.
  explicit ProbeWindow(const Desktop& desktop);
  ~ProbeWindow();
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  bool Started() const { return pid_ > 0; }
  // Waits for a line equal to `line` (or one `matches` accepts) that came after the first
  // `from` lines; returns its index, or -1 after the timeout.
  int WaitFor(const std::string& line, std::chrono::milliseconds timeout, size_t from = 0);
  int WaitFor(const std::function<bool(const std::string&)>& matches, std::chrono::milliseconds timeout,
              size_t from = 0);
  // Keys (evdev codes) down and not yet up since the window last had the keyboard.
  std::set<unsigned> HeldKeys() const;
  std::vector<std::string> Lines() const;
  size_t LineCount() const;
  // Everything it printed, one line after another, for a failing test's message.
  std::string Transcript() const;

 private:
  void Read(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::set<unsigned> held_;
  bool ended_ = false;
};

}  // namespace tandrel::wayland_e2e
