// A connection of the clipboard's own to the X display (xcb): a hidden window that hears its
// property changes, atoms by name and back, and waiting for an event with a time limit that
// another thread can cut short. Each connection is used by the one thread that owns it;
// X errors come back on it as events and are simply not matched (no process-wide handler).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::platform::linux_desktop {

struct FreeEvent {
  void operator()(xcb_generic_event_t* event) const { std::free(event); }
};
using XcbEvent = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

class ClipboardConnection {
 public:
  // "" for $DISPLAY.
  explicit ClipboardConnection(const std::string& displayName);
  ~ClipboardConnection();
  ClipboardConnection(const ClipboardConnection&) = delete;
  ClipboardConnection& operator=(const ClipboardConnection&) = delete;

  // False when the display could not be opened or the connection broke.
  bool Usable() const;
  xcb_connection_t* X() const { return connection_; }
  xcb_window_t Window() const { return window_; }

  // The atom of a name (asked of the X server once, then remembered); 0 when it fails.
  xcb_atom_t Atom(std::string_view name);
  // The names of atoms, "" for one the server does not know; asked all at once.
  std::vector<std::string> AtomNames(const std::vector<xcb_atom_t>& atoms);

  // The next event, waiting at most `timeoutMs` (negative: without limit). Null when the
  // time is up, when Wake() was called, or when the connection broke. Events set aside
  // while waiting for a server timestamp come first.
  XcbEvent Next(int timeoutMs);
  // Ends a wait in Next() at once; any thread may call it.
  void Wake();

  // A timestamp of the X server, for owning a selection (a round trip to the X server
  // only). Events that arrive meanwhile are kept for Next(). 0 when none came.
  xcb_timestamp_t ServerTime();

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;
  int wakePipe_[2] = {-1, -1};
  std::map<std::string, xcb_atom_t, std::less<>> atoms_;
  std::map<xcb_atom_t, std::string> names_;
  std::deque<XcbEvent> kept_;
};

}  // namespace tandrel::platform::linux_desktop
