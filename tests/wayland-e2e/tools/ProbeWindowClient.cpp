// A plain Wayland window for the end-to-end tests: a fullscreen xdg-shell toplevel that prints
// one line on stdout for every pointer and keyboard event it is given, so that a test sees what
// an ordinary program under the pointer receives.
//
//   tandrel_probe_window [--width W --height H]   (the size used until the desktop says one)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

struct Probe {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_buffer* buffer = nullptr;
  int width = 1280;
  int height = 720;
  int bufferWidth = 0;
  int bufferHeight = 0;
  bool configured = false;
  bool ready = false;
  bool closed = false;
};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

long Whole(wl_fixed_t value) { return std::lround(wl_fixed_to_double(value)); }

// A white buffer of the window's size in shared memory.
wl_buffer* MakeBuffer(Probe& probe, int width, int height) {
  const int stride = width * 4;
  const size_t size = static_cast<size_t>(stride) * height;
  const int fd = memfd_create("tandrel-probe", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
  void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  std::memset(pixels, 0xff, size);
  munmap(pixels, size);
  wl_shm_pool* pool = wl_shm_create_pool(probe.shm, fd, static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

void FrameDone(void* data, wl_callback* callback, uint32_t) {
  auto& probe = *static_cast<Probe*>(data);
  wl_callback_destroy(callback);
  if (!probe.ready) {
    probe.ready = true;
    Say("ready");
  }
}
const wl_callback_listener kFrameListener = {FrameDone};

// ---- the pointer ----
void PointerEnter(void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  Say("enter %ld %ld", Whole(x), Whole(y));
}
void PointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) { Say("leave"); }
void PointerMotion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  Say("motion %ld %ld", Whole(x), Whole(y));
}
void PointerButton(void*, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
  Say("button %u %s", button, state == WL_POINTER_BUTTON_STATE_PRESSED ? "down" : "up");
}
void PointerAxis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
  Say("axis %s %g", axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "v" : "h", wl_fixed_to_double(value));
}
void PointerFrame(void*, wl_pointer*) {}
void PointerAxisSource(void*, wl_pointer*, uint32_t) {}
void PointerAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void PointerAxisDiscrete(void*, wl_pointer*, uint32_t, int32_t) {}
void PointerAxisValue120(void*, wl_pointer*, uint32_t, int32_t) {}
void PointerAxisDirection(void*, wl_pointer*, uint32_t, uint32_t) {}
const wl_pointer_listener kPointerListener = {PointerEnter,        PointerLeave,        PointerMotion,
                                              PointerButton,       PointerAxis,         PointerFrame,
                                              PointerAxisSource,   PointerAxisStop,     PointerAxisDiscrete,
                                              PointerAxisValue120, PointerAxisDirection};

// ---- the keyboard ----
void KeyboardKeymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); }
void KeyboardEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) { Say("keyboard-enter"); }
void KeyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*) { Say("keyboard-leave"); }
void KeyboardKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  Say("key %u %s", key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "down" : "up");
}
void KeyboardModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void KeyboardRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {KeyboardKeymap, KeyboardEnter, KeyboardLeave,
                                                KeyboardKey,    KeyboardModifiers, KeyboardRepeat};

void SeatCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto& probe = *static_cast<Probe*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !probe.pointer) {
    probe.pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(probe.pointer, &kPointerListener, &probe);
  }
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !probe.keyboard) {
    probe.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(probe.keyboard, &kKeyboardListener, &probe);
  }
}
void SeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {SeatCapabilities, SeatName};

// ---- the window ----
void WmPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {WmPing};

void ToplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
  auto& probe = *static_cast<Probe*>(data);
  if (width > 0) probe.width = width;
  if (height > 0) probe.height = height;
}
void ToplevelClose(void* data, xdg_toplevel*) { static_cast<Probe*>(data)->closed = true; }
void ToplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void ToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {ToplevelConfigure, ToplevelClose, ToplevelBounds,
                                                 ToplevelCapabilities};

void SurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto& probe = *static_cast<Probe*>(data);
  xdg_surface_ack_configure(surface, serial);
  if (!probe.buffer || probe.bufferWidth != probe.width || probe.bufferHeight != probe.height) {
    if (probe.buffer) wl_buffer_destroy(probe.buffer);
    probe.buffer = MakeBuffer(probe, probe.width, probe.height);
    probe.bufferWidth = probe.width;
    probe.bufferHeight = probe.height;
  }
  if (!probe.buffer) {
    std::fprintf(stderr, "tandrel_probe_window: cannot make a %dx%d buffer\n", probe.width, probe.height);
    std::exit(1);
  }
  wl_surface_attach(probe.surface, probe.buffer, 0, 0);
  wl_surface_damage(probe.surface, 0, 0, probe.width, probe.height);
  if (!probe.configured) wl_callback_add_listener(wl_surface_frame(probe.surface), &kFrameListener, &probe);
  probe.configured = true;
  wl_surface_commit(probe.surface);
}
const xdg_surface_listener kSurfaceListener = {SurfaceConfigure};

void Global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto& probe = *static_cast<Probe*>(data);
  const std::string which = interface;
  if (which == wl_compositor_interface.name) {
    probe.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (which == wl_shm_interface.name) {
    probe.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (which == xdg_wm_base_interface.name) {
    probe.wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(probe.wmBase, &kWmBaseListener, &probe);
  } else if (which == wl_seat_interface.name && !probe.seat) {
    // Version 5 at most: the listeners above are the ones of that version.
    probe.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(probe.seat, &kSeatListener, &probe);
  }
}
void GlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {Global, GlobalRemove};

}  // namespace

int main(int argc, char** argv) {
  Probe probe;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--width") == 0) probe.width = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--height") == 0) probe.height = std::atoi(argv[i + 1]);
  }
  if (probe.width <= 0 || probe.height <= 0 || probe.width > 16384 || probe.height > 16384) {
    std::fprintf(stderr, "tandrel_probe_window: the size must be between 1 and 16384\n");
    return 2;
  }
  probe.display = wl_display_connect(nullptr);
  if (!probe.display) {
    std::fprintf(stderr, "tandrel_probe_window: cannot connect to the Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(probe.display);
  wl_registry_add_listener(registry, &kRegistryListener, &probe);
  wl_display_roundtrip(probe.display);
  if (!probe.compositor || !probe.shm || !probe.wmBase || !probe.seat) {
    std::fprintf(stderr, "tandrel_probe_window: the compositor lacks wl_compositor, wl_shm, xdg_wm_base or wl_seat\n");
    return 1;
  }
  probe.surface = wl_compositor_create_surface(probe.compositor);
  probe.xdgSurface = xdg_wm_base_get_xdg_surface(probe.wmBase, probe.surface);
  xdg_surface_add_listener(probe.xdgSurface, &kSurfaceListener, &probe);
  probe.toplevel = xdg_surface_get_toplevel(probe.xdgSurface);
  xdg_toplevel_add_listener(probe.toplevel, &kToplevelListener, &probe);
  xdg_toplevel_set_title(probe.toplevel, "Tandrel probe");
  xdg_toplevel_set_app_id(probe.toplevel, "tandrel-probe");
  xdg_toplevel_set_fullscreen(probe.toplevel, nullptr);
  wl_surface_commit(probe.surface);

  while (!probe.closed && wl_display_dispatch(probe.display) != -1) {
  }
  wl_display_disconnect(probe.display);
  return 0;
}
