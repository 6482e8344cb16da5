// What kind of desktop session Tandrel runs in. Tandrel works through X11; inside a
// Wayland session it talks to the compatibility X server, which shows it only the input
// and windows of other X11 programs, so sharing would half work without a word.
#pragma once

#include <functional>
#include <string>

namespace tandrel::app {

// `variable` gives the value of an environment variable, empty when it is not set.
// A Wayland session says so in XDG_SESSION_TYPE; a Wayland display in WAYLAND_DISPLAY
// tells the same where the session type is not set.
bool IsWaylandSession(const std::function<std::string(const std::string&)>& variable);

// The log line and the message box at start in a Wayland session.
inline constexpr const char* WaylandLogLine =
    "Wayland session: Tandrel sees and drives only X11 programs here; an X11 session is "
    "needed for now";
inline constexpr const char* WaylandNotice =
    "This is a Wayland session. Tandrel is an X11 program, and under Wayland it sees and "
    "drives only other X11 programs.\n\n"
    "Works: the control panel, connecting, the settings.\n"
    "Does not work: noticing the pointer at the screen edge over other programs' windows, "
    "sending this computer's mouse and keyboard across, moving the pointer and typing into "
    "other programs here, sharing their clipboard.\n\n"
    "For now, log in to an X11 session to use Tandrel (the login screen lets you choose "
    "the session).";

}  // namespace tandrel::app
