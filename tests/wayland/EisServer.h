// A real EIS server for the tests, made with libeis on a socket pair: it offers a seat
// with pointer, absolute pointer, button, scroll and keyboard, and makes the devices the
// client binds (a pointer, an absolute pointer with its regions, a keyboard with a keymap).
// What a sending client emulates is kept as one line an event; a receiving client is sent
// what the test asks for.
#pragma once

#include <libeis.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::testing {

struct EisRegion {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct EisOptions {
  std::vector<EisRegion> regions{{0, 0, 1280, 720}};
  enum class Keymap { Us, None, Garbage, Huge, LongerThanFile } keymap = Keymap::Us;
  std::string layout = "us";
};

// The xkb text of a layout's map, compiled by xkbcommon.
inline std::string KeymapText(const std::string& layout) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string text;
  if (keymap != nullptr) {
    char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    text = s;
    free(s);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return text;
}

class EisServer {
 public:
  explicit EisServer(EisOptions options = {}) : options_(std::move(options)) {
    eis_ = eis_new(this);
    eis_log_set_priority(eis_, EIS_LOG_PRIORITY_ERROR);
    eis_setup_backend_fd(eis_);
  }
  ~EisServer() {
    for (eis_device* device : {pointer, absolute, keyboard})
      if (device != nullptr) eis_device_unref(device);
    if (client != nullptr) eis_client_unref(client);
    eis_unref(eis_);
  }
  EisServer(const EisServer&) = delete;
  EisServer& operator=(const EisServer&) = delete;

  // The client's end of a new connection.
  int AddClient() { return eis_backend_fd_add_client(eis_); }
  int Fd() const { return eis_get_fd(eis_); }

  void Dispatch() {
    eis_dispatch(eis_);
    while (eis_event* event = eis_get_event(eis_)) {
      Handle(event);
      eis_event_unref(event);
    }
  }

  // Runs both sides until `done` holds or a second passes; false on the time out.
  bool Pump(const std::function<int()>& clientFd, const std::function<void()>& clientDispatch,
            const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      clientDispatch();
      Dispatch();
      if (done()) return true;
      pollfd fds[2] = {{Fd(), POLLIN, 0}, {clientFd(), POLLIN, 0}};
      poll(fds, clientFd() >= 0 ? 2 : 1, 10);
    }
    return done();
  }

  // Sends the events of `send` as one frame on `device` of a receiving client.
  void Frame(eis_device* device, const std::function<void(eis_device*)>& send) {
    send(device);
    eis_device_frame(device, eis_now(eis_));
  }
  void StartEmulating(eis_device* device) { eis_device_start_emulating(device, ++sequence_); }
  void Remove(eis_device*& device) {
    eis_device_remove(device);
    eis_device_unref(device);
    device = nullptr;
  }
  void DisconnectClient() {
    if (client != nullptr) eis_client_disconnect(client);
  }

  std::vector<std::string> seen;  // what a sending client emulated, a line an event
  int emulating = 0;              // devices a sending client started emulating on
  eis_client* client = nullptr;
  eis_device *pointer = nullptr, *absolute = nullptr, *keyboard = nullptr;
  bool bound = false;

 private:
  void AddKeymap(eis_device* device) {
    std::string text;
    std::size_t declared = 0;
    switch (options_.keymap) {
      case EisOptions::Keymap::None: return;
      case EisOptions::Keymap::Us: text = KeymapText(options_.layout); break;
      case EisOptions::Keymap::Garbage: text = "xkb_keymap { this is not a keymap"; break;
      case EisOptions::Keymap::Huge: text = KeymapText(options_.layout) + std::string(2 << 20, ' '); break;
      case EisOptions::Keymap::LongerThanFile: text = KeymapText(options_.layout); declared = text.size() + 65536; break;
    }
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
    if (eis_keymap* keymap = eis_device_new_keymap(device, EIS_KEYMAP_TYPE_XKB, fd, declared != 0 ? declared : text.size())) {
      eis_keymap_add(keymap);
      eis_keymap_unref(keymap);
    }
    close(fd);
  }

  eis_device* NewDevice(eis_seat* seat, const char* name, std::initializer_list<eis_device_capability> capabilities) {
    eis_device* device = eis_seat_new_device(seat);
    eis_device_configure_name(device, name);
    for (eis_device_capability capability : capabilities) eis_device_configure_capability(device, capability);
    return device;
  }

  void Handle(eis_event* event) {
    switch (eis_event_get_type(event)) {
      case EIS_EVENT_CLIENT_CONNECT: {
        client = eis_client_ref(eis_event_get_client(event));
        eis_client_connect(client);
        eis_seat* seat = eis_client_new_seat(client, "seat0");
        for (eis_device_capability capability : {EIS_DEVICE_CAP_POINTER, EIS_DEVICE_CAP_POINTER_ABSOLUTE,
                                                 EIS_DEVICE_CAP_BUTTON, EIS_DEVICE_CAP_SCROLL, EIS_DEVICE_CAP_KEYBOARD})
          eis_seat_configure_capability(seat, capability);
        eis_seat_add(seat);
        eis_seat_unref(seat);
        break;
      }
      case EIS_EVENT_SEAT_BIND: {
        if (bound) break;
        bound = true;
        eis_seat* seat = eis_event_get_seat(event);
        if (eis_event_seat_has_capability(event, EIS_DEVICE_CAP_POINTER))
          pointer = NewDevice(seat, "pointer", {EIS_DEVICE_CAP_POINTER, EIS_DEVICE_CAP_BUTTON, EIS_DEVICE_CAP_SCROLL});
        if (eis_event_seat_has_capability(event, EIS_DEVICE_CAP_POINTER_ABSOLUTE)) {
          absolute = NewDevice(seat, "absolute", {EIS_DEVICE_CAP_POINTER_ABSOLUTE});
          for (const EisRegion& r : options_.regions) {
            eis_region* region = eis_device_new_region(absolute);
            eis_region_set_offset(region, r.x, r.y);
            eis_region_set_size(region, r.width, r.height);
            eis_region_add(region);
            eis_region_unref(region);
          }
        }
        if (eis_event_seat_has_capability(event, EIS_DEVICE_CAP_KEYBOARD)) {
          keyboard = NewDevice(seat, "keyboard", {EIS_DEVICE_CAP_KEYBOARD});
          AddKeymap(keyboard);
        }
        for (eis_device* device : {pointer, absolute, keyboard})
          if (device != nullptr) {
            eis_device_add(device);
            eis_device_resume(device);
          }
        break;
      }
      case EIS_EVENT_CLIENT_DISCONNECT:
        seen.push_back("disconnect");
        break;
      case EIS_EVENT_DEVICE_START_EMULATING: ++emulating; break;
      case EIS_EVENT_FRAME: seen.push_back("frame"); break;
      case EIS_EVENT_POINTER_MOTION:
        seen.push_back("motion " + Number(eis_event_pointer_get_dx(event)) + " " + Number(eis_event_pointer_get_dy(event)));
        break;
      case EIS_EVENT_POINTER_MOTION_ABSOLUTE:
        seen.push_back("absolute " + Number(eis_event_pointer_get_absolute_x(event)) + " " +
                       Number(eis_event_pointer_get_absolute_y(event)));
        break;
      case EIS_EVENT_BUTTON_BUTTON:
        seen.push_back("button " + std::to_string(eis_event_button_get_button(event)) +
                       (eis_event_button_get_is_press(event) ? " down" : " up"));
        break;
      case EIS_EVENT_SCROLL_DISCRETE:
        seen.push_back("scroll " + std::to_string(eis_event_scroll_get_discrete_dx(event)) + " " +
                       std::to_string(eis_event_scroll_get_discrete_dy(event)));
        break;
      case EIS_EVENT_KEYBOARD_KEY:
        seen.push_back("key " + std::to_string(eis_event_keyboard_get_key(event)) +
                       (eis_event_keyboard_get_key_is_press(event) ? " down" : " up"));
        break;
      default: break;
    }
  }

  static std::string Number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%g", value);
    return text;
  }

  EisOptions options_;
  eis* eis_ = nullptr;
  std::uint32_t sequence_ = 0;
};

}  // namespace tandrel::testing
