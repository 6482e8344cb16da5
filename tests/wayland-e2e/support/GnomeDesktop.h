// A GNOME desktop for the tests: headless mutter with the desktop portal and GNOME's portal
// backend on a session bus of its own, in a private runtime folder, all of it gone again when
// the object is destroyed. Its answers to the portal's questions are given in advance:
//  - the remote-desktop choice as GNOME stores it when the user ticks "Remember this
//    selection" (a permission store entry for the restore token RememberedRemoteDesktopToken),
//  - the input-capture question, which GNOME asks at every session, by a small portal backend
//    of the tests' own (input-capture-backend.py) that passes each call to mutter's own
//    input-capture API without a dialog.
// The QtDBus calls here block; a QCoreApplication must exist.
#pragma once

#include <sys/types.h>

#include <QDBusConnection>
#include <memory>
#include <string>
#include <vector>

#include "wayland-e2e/support/Desktop.h"

namespace tandrel::wayland_e2e {

class GnomeDesktop final : public Desktop {
 public:
  // `withX11`: mutter also runs its X server (Xwayland) for X11 programs, and the session's
  // environment names it (DISPLAY, XAUTHORITY).
  static std::unique_ptr<GnomeDesktop> Start(int width, int height, std::string& error, bool withX11 = false);
  ~GnomeDesktop() override;

  std::string Name() const override { return "GNOME"; }
  std::vector<std::string> Environment() const override;
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  // A session of mutter's own remote-desktop API, started with no question, and its EIS socket:
  // a libei sender there is the user's own mouse and keyboard. The session lasts as long as
  // this desktop.
  int ConnectUserInput() override;

  // The session bus of this desktop, for a QDBusConnection of the test's own.
  const std::string& BusAddress() const { return bus_address_; }
  // The restore token of the remote-desktop choice the user asked GNOME to remember.
  const std::string& RememberedRemoteDesktopToken() const { return remembered_token_; }
  // How long it took from nothing to a portal that answers, in seconds.
  double StartSeconds() const { return start_seconds_; }
  // The last lines each program of the session wrote, for a failing test's message.
  std::string Logs() const;

 private:
  GnomeDesktop(int width, int height);
  bool Launch(const std::string& name, const std::vector<std::string>& command,
              const std::vector<std::string>& extraEnvironment, std::string& error);
  bool WaitForName(const std::string& name, double seconds, std::string& error);
  bool RememberRemoteDesktopChoice(std::string& error);
  bool WaitForPortal(double seconds, std::string& error);
  void Stop();

  int width_;
  int height_;
  std::string folder_;
  std::string bus_address_;
  std::vector<std::string> x11_environment_;  // DISPLAY=, XAUTHORITY= where mutter runs Xwayland
  std::string remembered_token_;
  double start_seconds_ = 0;
  pid_t group_ = 0;
  std::vector<pid_t> children_;
  std::vector<std::string> logs_;
  std::string connection_name_;
  std::unique_ptr<QDBusConnection> bus_;
};

}  // namespace tandrel::wayland_e2e
