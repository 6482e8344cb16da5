// The real platform on a Linux desktop: Qt's event loop, windows and dialogs, POSIX for the
// system facts, and the input backend chosen for the session (X11, or Wayland through the
// desktop's portals). Nothing of Qt, X11 or Wayland leaks through this header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/SessionCheck.h"
#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class LinuxPlatform : public Platform {
 public:
  ~LinuxPlatform() override = default;
  // Runs the event loop until Terminate(); returns the exit code.
  virtual int Run() = 0;
  // One Tandrel per user and display: when another is running already, it is handed this
  // start's arguments (it applies them and shows its control panel) and this returns true
  // (this one should then end). Otherwise this one starts answering such requests.
  virtual bool HandOverToRunningInstance(const std::vector<std::string>& arguments) = 0;
  // What must happen when the process is made to exit without the loop having ended (the
  // toolkit ends it when the display goes away at logout): save and say goodbye. Runs at
  // most once, and never after Run() has returned; an empty function clears it.
  virtual void SetAbruptEndHandler(std::function<void()> handler) = 0;
  // Which input backend serves this session, and why.
  virtual const app::BackendChoice& InputBackendChoice() const = 0;
  // Starts the input backend once this is the running program (a second start never asks
  // the desktop anything); its lines for the log go to `notice` from then on, those it had
  // before included.
  virtual void StartInput(std::function<void(const std::string& line)> notice) = 0;
};

// Chooses the session's input backend. Where the display it needs cannot be reached,
// returns null and says why in `reason` (one line).
// argc and argv must outlive the platform.
std::unique_ptr<LinuxPlatform> CreateLinuxPlatform(int& argc, char** argv, std::string& reason);

}  // namespace tandrel::platform::linux_desktop
