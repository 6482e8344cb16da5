// A headless KDE Plasma desktop for the end-to-end tests: kwin_wayland on a virtual screen,
// its own session bus, pipewire and the desktop portal with the KDE backend, all in a private
// folder; everything it started ends with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "wayland-e2e/support/Desktop.h"

class QDBusConnection;

namespace tandrel::wayland_e2e {

class KdeDesktop : public Desktop {
 public:
  ~KdeDesktop() override;

  // Starts the whole desktop and waits until the portal answers; null and a reason on failure.
  // `withX11`: kwin also runs its X server (Xwayland) for X11 programs, and the session's
  // environment names it (DISPLAY, XAUTHORITY).
  static std::unique_ptr<KdeDesktop> Start(int width, int height, std::string& error, bool withX11 = false);

  std::string Name() const override { return "KDE"; }
  std::vector<std::string> Environment() const override { return environment_; }
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  // Straight from KWin's own EIS interface for remote input: no portal, no question. The
  // devices live as long as this desktop's bus connection does.
  int ConnectUserInput() override;

  std::string BusAddress() const { return busAddress_; }
  // The process group every process of this desktop runs in (ended with the desktop).
  pid_t ProcessGroup() const { return group_; }
  // How long Start took, from the first process to the portal's first answer.
  std::chrono::milliseconds StartupTime() const { return startupTime_; }
  // The lines the desktop's own processes wrote (kwin, the portals), for a failing test.
  std::string Log() const;

 private:
  KdeDesktop() = default;
  bool Launch(const std::string& name, const std::vector<std::string>& argv, std::string& error);
  bool StartProcesses(std::string& error);
  void StopProcesses();

  bool withX11_ = false;
  int width_ = 0;
  int height_ = 0;
  std::string folder_;
  std::string runtimeDir_;
  std::string busAddress_;
  std::string logPath_;
  std::vector<std::string> environment_;
  pid_t group_ = 0;  // every process started here runs in this process group
  std::vector<pid_t> children_;
  std::unique_ptr<QDBusConnection> bus_;
  std::chrono::milliseconds startupTime_{0};
};

}  // namespace tandrel::wayland_e2e
