// The least a forwarder of pointer moves can do, for the input bench's floor: one process
// reads raw motion on one display and sends each move in a datagram, another receives it
// and injects it with XTest on the other display. Blocking calls, no event loop, no
// protocol, no acceleration, motion only: whatever a real program adds costs on top.
//
// Usage: bench_forward_floor read DISPLAY PORT     (sends to 127.0.0.1:PORT)
//        bench_forward_floor inject DISPLAY PORT   (receives on 127.0.0.1:PORT)
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

double Fixed3232(const unsigned char* at) {
  std::int32_t integral = 0;
  std::uint32_t fraction = 0;
  std::memcpy(&integral, at, 4);
  std::memcpy(&fraction, at + 4, 4);
  return integral + fraction / 4294967296.0;
}

// Raw motion read straight from XCB's queue: one read of the socket per event, where
// Xlib's event functions read it again until it is empty.
int Read(Display* display, int port) {
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success)
    return 1;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawMotion);
  XIEventMask selection{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(display, DefaultRootWindow(display), &selection, 1);
  XSync(display, False);
  XSetEventQueueOwner(display, XCBOwnsEventQueue);
  xcb_connection_t* connection = XGetXCBConnection(display);
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(port);
  if (sock < 0 || connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 1;
  std::printf("reading\n");
  std::fflush(stdout);
  double restX = 0, restY = 0;
  while (xcb_generic_event_t* e = xcb_wait_for_event(connection)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(e);
    // A generic event: its 32 bytes, XCB's full sequence number, then the rest.
    if ((e->response_type & 0x7f) == XCB_GE_GENERIC && bytes[1] == opcode) {
      std::uint16_t type = 0, maskWords = 0;
      std::memcpy(&type, bytes + 8, 2);
      std::memcpy(&maskWords, bytes + 22, 2);
      if (type == XI_RawMotion) {
        const unsigned char* valuatorMask = bytes + 36;
        int count = 0;
        bool has[2] = {};
        for (int bit = 0; bit < maskWords * 32; ++bit)
          if ((valuatorMask[bit / 8] & (1 << (bit % 8))) != 0) {
            if (bit < 2) has[bit] = true;
            ++count;
          }
        // Accelerated values first, then the raw ones, in valuator order.
        const unsigned char* raw = valuatorMask + maskWords * 4 + count * 8;
        double dx = has[0] ? Fixed3232(raw) : 0;
        double dy = has[1] ? Fixed3232(raw + (has[0] ? 8 : 0)) : 0;
        restX += dx;
        restY += dy;
        const std::int16_t move[2] = {static_cast<std::int16_t>(std::trunc(restX)),
                                      static_cast<std::int16_t>(std::trunc(restY))};
        restX -= move[0];
        restY -= move[1];
        if (move[0] != 0 || move[1] != 0) send(sock, move, sizeof move, 0);
      }
    }
    std::free(e);
  }
  return 0;
}

int Inject(Display* display, int port) {
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) return 1;
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = Loopback(port);
  if (sock < 0 || bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return 1;
  std::printf("injecting\n");
  std::fflush(stdout);
  std::int16_t move[2];
  while (recv(sock, move, sizeof move, 0) == static_cast<ssize_t>(sizeof move)) {
    XTestFakeRelativeMotionEvent(display, move[0], move[1], CurrentTime);
    XFlush(display);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "inject") != 0)) {
    std::fprintf(stderr, "usage: %s read|inject DISPLAY PORT\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(argv[2]);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display %s\n", argv[2]);
    return 1;
  }
  const int port = std::atoi(argv[3]);
  return std::strcmp(argv[1], "read") == 0 ? Read(display, port) : Inject(display, port);
}
