// What kind of desktop session Tandrel runs in, and which input backend serves it. An X11
// session is served through X11; a Wayland session through the desktop's input-capture and
// remote-desktop portals where this build and the desktop have them. Elsewhere Tandrel runs
// on the session's compatibility X server, which shows it only the input and windows of
// other X11 programs, and says so plainly rather than half working without a word.
#pragma once

#include <functional>
#include <string>

namespace tandrel::app {

// `variable` gives the value of an environment variable, empty when it is not set.
// A Wayland session says so in XDG_SESSION_TYPE; a Wayland display in WAYLAND_DISPLAY
// tells the same where the session type is not set.
bool IsWaylandSession(const std::function<std::string(const std::string&)>& variable);

// What the choice is made from: the session's variables, this build, and the versions of
// the portals on the session bus (0 where one is absent or did not answer).
struct SessionFacts {
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string display;         // DISPLAY
  std::string currentDesktop;  // XDG_CURRENT_DESKTOP, a list such as "ubuntu:GNOME"
  bool waylandBuilt = false;   // this build has the Wayland backend
  unsigned inputCaptureVersion = 0;   // org.freedesktop.portal.InputCapture
  unsigned remoteDesktopVersion = 0;  // org.freedesktop.portal.RemoteDesktop
};

// The session's variables as SessionFacts; the build and the portals are left unknown.
SessionFacts SessionFactsFrom(const std::function<std::string(const std::string&)>& variable);

enum class InputBackend {
  X11,      // an X11 session
  Wayland,  // a Wayland session, through its portals
  None,     // a Wayland session that no backend here can share input in: runs on its X server
};

struct BackendChoice {
  InputBackend backend = InputBackend::X11;
  // Said in the log at start: which backend and why, or where none can run, the plain
  // message of what to do.
  std::string logLine;
  // Shown in a message box at start where no backend can run; empty otherwise.
  std::string notice;
};

// The remote-desktop portal hands out input devices (ConnectToEIS) from this version on.
inline constexpr unsigned RemoteDesktopWithDevices = 2;

BackendChoice ChooseInputBackend(const SessionFacts& facts);

}  // namespace tandrel::app
