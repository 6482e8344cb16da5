// What a backend, one way of reaching the desktop's input, gives the platform: the input
// desk (the pointer, capture, injection), the capture overlay and the clipboard; and what
// the platform lends it in return. The platform makes exactly one, chosen at start, once
// the toolkit is up; the panel, dialogs, loop and system facts are shared by every backend.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

// Lent by the platform; everything here outlives the backend.
struct BackendNeeds {
  EventLoop& loop;      // the toolkit's loop
  SystemFacts& system;  // the settings folder and the environment
  // The desktop is gone for good (the display ended at logout): the program ends as the
  // Exit command does. Call it from a turn of the loop, never from inside a library's
  // callback.
  std::function<void()> connectionLost;
  // A line for the log: what the backend found out about the desktop (a question refused,
  // a session the desktop ended). Call it from the loop's thread.
  std::function<void(const std::string& line)> notice;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual InputDesk& Input() = 0;
  virtual Overlay& CaptureOverlay() = 0;
  virtual Clipboard& SystemClipboard() = 0;
  // Begins to watch the desktop; called once, when this program is the one running for the
  // session (after the check for another), before the loop runs.
  virtual void Start() = 0;
};

// The X11 backend, on $DISPLAY (x11/X11Backend.cpp).
std::unique_ptr<Backend> CreateX11Backend(BackendNeeds needs);

#ifdef TANDREL_WAYLAND
// The Wayland backend, through the desktop's input-capture and remote-desktop portals
// (wayland/).
std::unique_ptr<Backend> CreateWaylandBackend(BackendNeeds needs);
#endif

}  // namespace tandrel::platform::linux_desktop
