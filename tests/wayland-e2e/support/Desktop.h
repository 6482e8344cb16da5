// A desktop session that the Wayland end-to-end tests start for themselves: a compositor with
// its portals on a session bus of its own, and the "user's" own mouse and keyboard on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tandrel::wayland_e2e {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // "GNOME", "KDE".
  virtual std::string Name() const = 0;
  // NAME=value for programs of its session.
  virtual std::vector<std::string> Environment() const = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // An EIS fd for the user's own devices, -1 on failure.
  virtual int ConnectUserInput() = 0;
};

// `withX11` (GNOME): the desktop also runs its X server for X11 programs.
std::unique_ptr<Desktop> StartGnome(int width, int height, std::string& error, bool withX11 = false);
std::unique_ptr<Desktop> StartKde(int width, int height, std::string& error);

}  // namespace tandrel::wayland_e2e
