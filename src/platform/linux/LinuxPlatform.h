// The real platform on a Linux desktop: Qt's event loop, windows and dialogs on an X11
// display, POSIX for the system facts. Nothing of Qt or X11 leaks through this header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
};

// Where no display can be reached, returns null and says why in `reason` (one line).
// argc and argv must outlive the platform.
std::unique_ptr<LinuxPlatform> CreateLinuxPlatform(int& argc, char** argv, std::string& reason);

}  // namespace tandrel::platform::linux_desktop
