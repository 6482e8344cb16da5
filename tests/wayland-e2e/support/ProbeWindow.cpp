// The probe window's process and the thread that reads its lines as they come.
#include "wayland-e2e/support/ProbeWindow.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "wayland-e2e/support/Desktop.h"

namespace tandrel::wayland_e2e {

// Runs the probe program with its stdout on a pipe, while a reader thread splits that output into
// lines and tracks the held keys. Lines, keys and the end flag are shared under one mutex, and
// each change wakes the waiting tests. Output ending is what stops the thread, so the destructor
// ends the process before joining. If the pipe or the spawn fails, no thread starts and Started()
// stays false.
ProbeWindow::ProbeWindow(const Desktop& desktop) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  const std::vector<std::string> argv = {TANDREL_PROBE_WINDOW, "--width", std::to_string(desktop.Width()),
                                         "--height", std::to_string(desktop.Height())};
  const std::vector<std::string> environment = desktop.Environment();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 loses close-on-exec, so it is the one pipe end the probe keeps.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reader would never see the end of the output and the
  // join would hang.
  close(pipeFds[1]);
  if (pid_ <= 0) {
    close(pipeFds[0]);
    return;
  }
  // The thread takes over the read end, and Read closes it.
  reader_ = std::thread([this, fd = pipeFds[0]] { Read(fd); });
}

ProbeWindow::~ProbeWindow() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ProbeWindow::Read(int fd) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // A read may stop mid-line: "key 30 do" waits here until "wn" and the newline arrive.
    pending.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      unsigned key = 0;
      char state[8] = {};
      if (std::sscanf(line.c_str(), "key %u %7s", &key, state) == 2) {
        if (std::string(state) == "down") held_.insert(key);
        else held_.erase(key);
      } else if (line == "keyboard-leave" || line == "keyboard-enter") {
        // A key released while another window has the keyboard is not reported here, so old
        // presses must not linger.
        held_.clear();
      }
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  close(fd);
  // Set after the last line is stored, so a waiter that sees it has all the output to search.
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

int ProbeWindow::WaitFor(const std::string& line, std::chrono::milliseconds timeout, size_t from) {
  return WaitFor([&line](const std::string& seen) { return seen == line; }, timeout, from);
}

// The predicate runs with the mutex held, so it must not call this object's locking methods such
// as HeldKeys. Each line is tested once, since the position carries over between wakeups.
int ProbeWindow::WaitFor(const std::function<bool(const std::string&)>& matches, std::chrono::milliseconds timeout,
                         size_t from) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next)
      if (matches(lines_[next])) return static_cast<int>(next);
    // Checked only after the stored lines, so a match printed just before the probe ended still
    // counts.
    if (ended_) return -1;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have arrived between the timeout and retaking the lock.
      for (; next < lines_.size(); ++next)
        if (matches(lines_[next])) return static_cast<int>(next);
      return -1;
    }
  }
}

std::set<unsigned> ProbeWindow::HeldKeys() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Returns a copy, because the reader may append as soon as the lock is released.
std::vector<std::string> ProbeWindow::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

size_t ProbeWindow::LineCount() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string ProbeWindow::Transcript() const {
  std::lock_guard lock(mutex_);
  std::ostringstream text;
  for (const std::string& line : lines_) text << line << '\n';
  return text.str();
}

}  // namespace tandrel::wayland_e2e
