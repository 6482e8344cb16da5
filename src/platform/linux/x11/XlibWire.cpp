// Xlib's converters, asked for by their event type and put back at once.
#include "platform/linux/x11/XlibWire.h"

#include <X11/Xlibint.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tandrel::platform::linux_desktop {

namespace {
// Xlib's converters take the event's sequence number as the newest the server has
// answered, and one read before the reply to a later request looks to them like a
// wrapped count: Xlib warns and sets its count back. The event is given the number Xlib
// already has; nothing here reads an event's serial.
void TakeLastKnownSequence(Display* display, xcb_generic_event_t* event) {
  event->sequence = static_cast<std::uint16_t>(LastKnownRequestProcessed(display));
}
}  // namespace

bool XlibWire::ToEvent(xcb_generic_event_t* event, XEvent& out) {
  const int type = event->response_type & 0x7f;
  if (type < 2 || type >= 128) return false;  // errors and replies are not events
  // Asking for the converter means installing another in its place: it goes back at once.
  auto* convert = XESetWireToEvent(display_, type, nullptr);
  XESetWireToEvent(display_, type, convert);
  out = {};
  TakeLastKnownSequence(display_, event);
  return convert != nullptr && convert(display_, &out, reinterpret_cast<xEvent*>(event)) == True;
}

bool XlibWire::ToCookie(xcb_generic_event_t* event, int extension, XGenericEventCookie& out) {
  // Extensions' major opcodes are 128 to 255.
  if ((event->response_type & 0x7f) != GenericEvent || extension < 128 || extension > 255) return false;
  // The extension registers its converter when it is first used; it stays for the display's life.
  if (toCookie_ == nullptr || cookieExtension_ != extension) {
    toCookie_ = XESetWireToEventCookie(display_, extension, nullptr);
    XESetWireToEventCookie(display_, extension, toCookie_);
    cookieExtension_ = extension;
  }
  // XCB stores the full sequence number after the 32 bytes of the header, where the wire
  // has the event's further bytes; they go back in place, as Xlib puts them.
  auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
  if (generic->length > 0) std::memmove(&generic->full_sequence, generic + 1, generic->length * 4u);
  out = {};
  out.data = nullptr;
  TakeLastKnownSequence(display_, event);
  return toCookie_ != nullptr && toCookie_(display_, &out, reinterpret_cast<xEvent*>(event)) == True &&
         out.data != nullptr;
}

void XlibWire::FreeCookie(XGenericEventCookie& cookie) {
  // One block, as Xlib itself frees the data of the events it queued.
  std::free(cookie.data);
  cookie.data = nullptr;
}

}  // namespace tandrel::platform::linux_desktop
