// The compositor's captured input over libei: devices, their keyboard maps and what they
// hold, and each event made into the raw input the records are built from.
#include "platform/linux/wayland/EiCapture.h"

#include <libei.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "platform/linux/wayland/EiDevices.h"
#include "platform/linux/wayland/WaylandKeys.h"

namespace tandrel::platform::wayland {
namespace {

constexpr int WheelNotch = 120;
// Smooth scrolling comes in logical pixels; the compositors turn one notch into 10.
constexpr double PixelsPerNotch = 10.0;
constexpr double AbsoluteSpan = 65535;

std::int16_t ClampToInt16(double value) {
  return static_cast<std::int16_t>(std::clamp<double>(value, std::numeric_limits<std::int16_t>::min(),
                                                      std::numeric_limits<std::int16_t>::max()));
}

// Takes the whole units out of `rest`, leaving the fraction for the next event.
long TakeWhole(double& rest) {
  const double whole = std::trunc(rest);
  rest -= whole;
  return static_cast<long>(whole);
}

// A finite value, within what any device could mean; anything else counts as nothing.
double Sane(double value) { return std::isfinite(value) ? std::clamp(value, -1e6, 1e6) : 0.0; }

// The raw flag of a button pressed or released; 0 for a button the records have none for.
std::uint16_t ButtonFlag(std::uint32_t button, bool pressed) {
  switch (button) {
    case BTN_LEFT: return pressed ? RawMouse::LeftDown : RawMouse::LeftUp;
    case BTN_RIGHT: return pressed ? RawMouse::RightDown : RawMouse::RightUp;
    case BTN_MIDDLE: return pressed ? RawMouse::MiddleDown : RawMouse::MiddleUp;
    case BTN_SIDE: return pressed ? RawMouse::Button4Down : RawMouse::Button4Up;
    case BTN_EXTRA: return pressed ? RawMouse::Button5Down : RawMouse::Button5Up;
    default: return 0;
  }
}

}  // namespace

struct EiCapture::State {
  EiCaptureHandlers handlers;
  ei* context = nullptr;
  bool dispatching = false;
  // A context that ended while its events were read, freed once they are.
  ei* retired = nullptr;

  struct Device {
    std::unique_ptr<WaylandKeymap> keymap;
    std::vector<EiRegion> regions;
    std::set<unsigned> keys, buttons;
    // What each key without a position typed at its press, for its release.
    std::map<unsigned, char32_t> typedByKey;
    bool emulating = false;
    // Parts of a pixel and of a notch not yet passed on.
    double restX = 0, restY = 0;
    double smoothX = 0, smoothY = 0;        // smooth scrolling of this frame, in pixels
    std::int64_t discreteX = 0, discreteY = 0;  // discrete scrolling of this frame, 120 a notch
    double restWheel = 0, restHWheel = 0;
  };
  std::map<ei_device*, Device> devices;

  void Deliver(const RawInput& input) {
    if (handlers.Input) handlers.Input(input);
  }
  void DeliverMouse(const RawMouse& mouse) {
    RawInput input;
    input.kind = RawInput::Kind::Mouse;
    input.mouse = mouse;
    Deliver(input);
  }

  void Key(Device& device, unsigned evdev, bool pressed) {
    if (pressed) device.keys.insert(evdev);
    else device.keys.erase(evdev);
    const std::uint32_t keysym = device.keymap->KeysymOfKey(evdev);
    const input::ScanCode scan = ScanCodeOfEvdev(evdev, keysym);
    RawInput input;
    input.kind = RawInput::Kind::Keyboard;
    input.keyboard.makeCode = scan.code;
    input.keyboard.flags = static_cast<std::uint16_t>((pressed ? 0 : RawKeyboard::Break) |
                                                      (scan.extended ? RawKeyboard::E0 : 0));
    input.keyboard.virtualKey = VirtualKeyOfEvdev(evdev, keysym);
    if (scan.code == 0) {
      if (!pressed) {
        const auto typed = device.typedByKey.find(evdev);
        if (typed != device.typedByKey.end()) {
          input.keyboard.character = typed->second;
          device.typedByKey.erase(typed);
        }
      } else if (const char32_t character = device.keymap->CharacterOfKey(evdev); character != 0) {
        input.keyboard.character = character;
        device.typedByKey[evdev] = character;
      }
    }
    Deliver(input);
  }

  void Button(Device& device, std::uint32_t button, bool pressed) {
    const std::uint16_t flag = ButtonFlag(button, pressed);
    if (flag == 0) return;
    if (pressed) device.buttons.insert(button);
    else device.buttons.erase(button);
    RawMouse mouse;
    mouse.buttonFlags = flag;
    DeliverMouse(mouse);
  }

  // Lets go of everything the device holds, as the peer saw it pressed.
  void ReleaseHeld(Device& device) {
    const std::set<unsigned> keys = std::exchange(device.keys, {});
    for (unsigned key : keys) Key(device, key, false);
    const std::set<unsigned> buttons = std::exchange(device.buttons, {});
    for (unsigned button : buttons) Button(device, button, false);
    device.smoothX = device.smoothY = 0;
    device.discreteX = device.discreteY = 0;
  }

  // The scrolling of a frame: the discrete notches where the frame has them for an axis
  // (a compositor may send the pixels of the same turn too), else the pixels as notches.
  void FlushScroll(Device& device) {
    if (device.discreteY != 0) device.restWheel -= static_cast<double>(device.discreteY);
    else device.restWheel -= device.smoothY * WheelNotch / PixelsPerNotch;
    if (device.discreteX != 0) device.restHWheel += static_cast<double>(device.discreteX);
    else device.restHWheel += device.smoothX * WheelNotch / PixelsPerNotch;
    device.smoothX = device.smoothY = 0;
    device.discreteX = device.discreteY = 0;
    device.restWheel = std::clamp<double>(device.restWheel, -1e6, 1e6);
    device.restHWheel = std::clamp<double>(device.restHWheel, -1e6, 1e6);
    if (const long wheel = TakeWhole(device.restWheel); wheel != 0) {
      RawMouse mouse;
      mouse.buttonFlags = RawMouse::Wheel;
      mouse.buttonData = ClampToInt16(static_cast<double>(wheel));
      DeliverMouse(mouse);
    }
    if (const long hwheel = TakeWhole(device.restHWheel); hwheel != 0) {
      RawMouse mouse;
      mouse.buttonFlags = RawMouse::HWheel;
      mouse.buttonData = ClampToInt16(static_cast<double>(hwheel));
      DeliverMouse(mouse);
    }
  }

  bool AnyEmulating() const {
    return std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.second.emulating; });
  }

  void AddDevice(ei_device* device) {
    if (devices.size() >= DevicesMax || devices.count(device) != 0) return;
    Device added;
    if (ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD)) {
      std::string error = "the device has no keyboard map";
      if (ei_keymap* keymap = ei_device_keyboard_get_keymap(device); keymap != nullptr) {
        if (ei_keymap_get_type(keymap) == EI_KEYMAP_TYPE_XKB)
          added.keymap = WaylandKeymap::FromFd(ei_keymap_get_fd(keymap), ei_keymap_get_size(keymap), error);
        else
          error = "the device's keyboard map is of an unknown kind";
      }
      if (!added.keymap) {
        if (handlers.Log) handlers.Log("Keyboard map of the captured keyboard not used (" + error + "): keys are read as on a US keyboard");
        added.keymap = WaylandKeymap::PlainUs();
      }
    }
    added.regions = RegionsOf(device);
    ei_device_ref(device);
    devices.emplace(device, std::move(added));
  }

  void RemoveDevice(ei_device* device) {
    const auto found = devices.find(device);
    if (found == devices.end()) return;
    ReleaseHeld(found->second);
    const bool wasEmulating = found->second.emulating;
    devices.erase(found);
    ei_device_unref(device);
    if (wasEmulating && !AnyEmulating() && handlers.EmulationStopped) handlers.EmulationStopped();
  }

  void Handle(ei_event* event) {
    const ei_event_type type = ei_event_get_type(event);
    if (type == EI_EVENT_DISCONNECT) {
      End("the compositor ended the input connection");
      return;
    }
    if (type == EI_EVENT_SEAT_ADDED) {
      ei_seat_bind_capabilities(ei_event_get_seat(event), EI_DEVICE_CAP_POINTER, EI_DEVICE_CAP_POINTER_ABSOLUTE,
                                EI_DEVICE_CAP_BUTTON, EI_DEVICE_CAP_SCROLL, EI_DEVICE_CAP_KEYBOARD, nullptr);
      return;
    }
    ei_device* handle = ei_event_get_device(event);
    if (handle == nullptr) return;
    if (type == EI_EVENT_DEVICE_ADDED) {
      AddDevice(handle);
      return;
    }
    if (type == EI_EVENT_DEVICE_REMOVED) {
      RemoveDevice(handle);
      return;
    }
    const auto found = devices.find(handle);
    if (found == devices.end()) return;  // a device beyond the ones taken
    Device& device = found->second;
    switch (type) {
      case EI_EVENT_DEVICE_PAUSED: ReleaseHeld(device); break;
      case EI_EVENT_DEVICE_START_EMULATING: {
        const bool first = !AnyEmulating();
        device.emulating = true;
        if (first && handlers.EmulationStarted) handlers.EmulationStarted();
        break;
      }
      case EI_EVENT_DEVICE_STOP_EMULATING:
        ReleaseHeld(device);
        if (device.emulating) {
          device.emulating = false;
          if (!AnyEmulating() && handlers.EmulationStopped) handlers.EmulationStopped();
        }
        break;
      case EI_EVENT_KEYBOARD_MODIFIERS:
        if (!device.keymap) break;  // not a keyboard, or no map could be made
        device.keymap->SetModifiers(ei_event_keyboard_get_xkb_mods_depressed(event),
                                    ei_event_keyboard_get_xkb_mods_latched(event),
                                    ei_event_keyboard_get_xkb_mods_locked(event), ei_event_keyboard_get_xkb_group(event));
        break;
      case EI_EVENT_FRAME: FlushScroll(device); break;
      case EI_EVENT_POINTER_MOTION: {
        device.restX = Sane(device.restX + Sane(ei_event_pointer_get_dx(event)));
        device.restY = Sane(device.restY + Sane(ei_event_pointer_get_dy(event)));
        const long x = TakeWhole(device.restX), y = TakeWhole(device.restY);
        if (x == 0 && y == 0) break;
        RawMouse mouse;
        mouse.lastX = static_cast<std::int32_t>(x);
        mouse.lastY = static_cast<std::int32_t>(y);
        DeliverMouse(mouse);
        break;
      }
      case EI_EVENT_POINTER_MOTION_ABSOLUTE: {
        if (device.regions.empty()) break;
        std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left, right = 0, bottom = 0;
        for (const EiRegion& r : device.regions) {
          left = std::min(left, r.x);
          top = std::min(top, r.y);
          right = std::max(right, r.x + r.width);
          bottom = std::max(bottom, r.y + r.height);
        }
        const auto scale = [](double value, std::int64_t start, std::int64_t end) {
          const double span = static_cast<double>(std::max<std::int64_t>(end - start - 1, 1));
          const double scaled = (Sane(value) - static_cast<double>(start)) * AbsoluteSpan / span;
          return static_cast<std::int32_t>(std::lround(std::clamp(scaled, 0.0, AbsoluteSpan)));
        };
        RawMouse mouse;
        mouse.absolute = true;
        mouse.lastX = scale(ei_event_pointer_get_absolute_x(event), left, right);
        mouse.lastY = scale(ei_event_pointer_get_absolute_y(event), top, bottom);
        DeliverMouse(mouse);
        break;
      }
      case EI_EVENT_BUTTON_BUTTON:
        Button(device, ei_event_button_get_button(event), ei_event_button_get_is_press(event));
        break;
      case EI_EVENT_SCROLL_DELTA:
        device.smoothX = Sane(device.smoothX + Sane(ei_event_scroll_get_dx(event)));
        device.smoothY = Sane(device.smoothY + Sane(ei_event_scroll_get_dy(event)));
        break;
      case EI_EVENT_SCROLL_DISCRETE:
        device.discreteX = std::clamp<std::int64_t>(device.discreteX + ei_event_scroll_get_discrete_dx(event), -1 << 24, 1 << 24);
        device.discreteY = std::clamp<std::int64_t>(device.discreteY + ei_event_scroll_get_discrete_dy(event), -1 << 24, 1 << 24);
        break;
      case EI_EVENT_SCROLL_STOP:
      case EI_EVENT_SCROLL_CANCEL:
        // The fraction of a notch left from a finger's scrolling is not carried into the next.
        device.restWheel = device.restHWheel = 0;
        break;
      case EI_EVENT_KEYBOARD_KEY: {
        const std::uint32_t key = ei_event_keyboard_get_key(event);
        if (key > KEY_MAX || !device.keymap) break;
        Key(device, key, ei_event_keyboard_get_key_is_press(event));
        break;
      }
      default: break;  // touches, pongs and whatever a newer server sends
    }
  }

  void ReleaseAllDevices() {
    for (auto& [handle, device] : devices) ReleaseHeld(device);
  }

  // The connection is over: what is held let go, the devices dropped, the handler told.
  void End(const std::string& reason) {
    if (context == nullptr) return;
    ReleaseAllDevices();
    const bool wasEmulating = AnyEmulating();
    for (auto& [handle, device] : devices) ei_device_unref(handle);
    devices.clear();
    if (dispatching) retired = std::exchange(context, nullptr);
    else Free();
    if (wasEmulating && handlers.EmulationStopped) handlers.EmulationStopped();
    if (handlers.Disconnected) handlers.Disconnected(reason);
  }

  void Free() {
    if (context != nullptr) ei_unref(context);
    context = nullptr;
  }
};

EiCapture::EiCapture(EiCaptureHandlers handlers) : s_(std::make_unique<State>()) {
  s_->handlers = std::move(handlers);
}

EiCapture::~EiCapture() {
  s_->handlers = {};
  for (auto& [handle, device] : s_->devices) ei_device_unref(handle);
  s_->devices.clear();
  s_->Free();
}

bool EiCapture::Connect(int fd) {
  if (s_->context != nullptr) Disconnect();
  return ConnectEi(*s_, ei_new_receiver, "Tandrel capture", fd);
}

bool EiCapture::Connected() const { return s_->context != nullptr; }

int EiCapture::Fd() const { return Connected() ? ei_get_fd(s_->context) : -1; }

void EiCapture::Dispatch() {
  if (Connected()) DispatchEi(*s_);
}

void EiCapture::Disconnect() { s_->End("the connection was closed here"); }

std::vector<unsigned> EiCapture::HeldKeys() const {
  std::set<unsigned> held;
  for (const auto& [handle, device] : s_->devices) held.insert(device.keys.begin(), device.keys.end());
  return {held.begin(), held.end()};
}

std::vector<unsigned> EiCapture::HeldButtons() const {
  std::set<unsigned> held;
  for (const auto& [handle, device] : s_->devices) held.insert(device.buttons.begin(), device.buttons.end());
  return {held.begin(), held.end()};
}

std::vector<bool> EiCapture::KeysDown(const std::vector<std::uint8_t>& virtualKeys) const {
  std::vector<bool> down(virtualKeys.size(), false);
  for (const auto& [handle, device] : s_->devices) {
    if (device.keys.empty() || !device.keymap) continue;
    for (std::size_t i = 0; i < virtualKeys.size(); ++i)
      for (unsigned key : EvdevsOfVirtualKey(virtualKeys[i], *device.keymap))
        if (device.keys.count(key) != 0) down[i] = true;
  }
  return down;
}

bool EiCapture::Emulating() const { return s_->AnyEmulating(); }

}  // namespace tandrel::platform::wayland
