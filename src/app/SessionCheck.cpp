// Telling a Wayland session from an X11 one.
#include "app/SessionCheck.h"

#include <algorithm>
#include <cctype>

namespace tandrel::app {

bool IsWaylandSession(const std::function<std::string(const std::string&)>& variable) {
  std::string type = variable("XDG_SESSION_TYPE");
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type == "wayland") return true;
  // A session that names itself X11 is one, whatever a stray WAYLAND_DISPLAY says (a
  // nested compositor started inside it sets one for its own clients).
  if (type == "x11") return false;
  return !variable("WAYLAND_DISPLAY").empty();
}

}  // namespace tandrel::app
