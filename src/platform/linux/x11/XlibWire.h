// Events read by XCB on a connection whose event queue XCB owns, turned into the events
// Xlib would have queued, by Xlib's own converters: the extensions' parsing stays theirs,
// and Xlib's own bookkeeping (the keyboard map that Xkb keeps for the lookups) still sees
// every event it would have seen.
#pragma once

#include <X11/Xlib.h>
#include <xcb/xcb.h>

struct _xEvent;  // an event in its order on the wire (Xproto.h)

namespace tandrel::platform::linux_desktop {

class XlibWire {
 public:
  explicit XlibWire(Display* display) : display_(display) {}

  // A core or extension event that is not a generic one. False: Xlib makes nothing of it
  // (an event meant only for its own bookkeeping, or one of no extension it knows).
  bool ToEvent(xcb_generic_event_t* event, XEvent& out);
  // A generic event of the extension with major opcode `extension`: `out.data` holds the
  // extension's own structure, to be given back with FreeCookie. The event's bytes are
  // moved back into their order on the wire, as Xlib does before it converts them.
  bool ToCookie(xcb_generic_event_t* event, int extension, XGenericEventCookie& out);
  static void FreeCookie(XGenericEventCookie& cookie);

 private:
  Display* display_;
  int cookieExtension_ = -1;
  Bool (*toCookie_)(Display*, XGenericEventCookie*, _xEvent*) = nullptr;
};

}  // namespace tandrel::platform::linux_desktop
