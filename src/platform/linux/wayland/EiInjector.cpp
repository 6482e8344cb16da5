// Records replayed through libei sender devices: keys by evdev code through the keyboard
// device's map, pointer moves over the absolute device's regions, buttons and discrete
// scrolling, each batch closed with a frame; what was pressed is kept to let go of it.
#include "platform/linux/wayland/EiInjector.h"

#include <libei.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "platform/linux/wayland/EiDevices.h"
#include "platform/linux/wayland/WaylandKeys.h"

namespace tandrel::platform::wayland {
namespace {

std::int32_t ClampToInt16(std::int32_t value) {
  return std::clamp<std::int32_t>(value, std::numeric_limits<std::int16_t>::min(),
                                  std::numeric_limits<std::int16_t>::max());
}

}  // namespace

struct EiInjector::State {
  EiInjectorHandlers handlers;
  ei* context = nullptr;
  bool dispatching = false;
  // A context that ended while its events were read, freed once they are.
  ei* retired = nullptr;
  std::uint32_t sequence = 0;

  struct Device {
    ei_device* handle = nullptr;
    bool emulating = false;
    std::vector<EiRegion> regions;
    std::unique_ptr<WaylandKeymap> keymap;  // for a keyboard
    bool touched = false;                   // has events of the batch under way
  };
  std::vector<Device> devices;  // in the order the server added them
  // What this program holds, and on which device.
  std::map<unsigned, ei_device*> keys, buttons;
  std::unique_ptr<WaylandKeymap> plainUs;

  Device* Find(ei_device* handle) {
    for (Device& device : devices)
      if (device.handle == handle) return &device;
    return nullptr;
  }
  Device* WithCapability(ei_device_capability capability) {
    if (context == nullptr) return nullptr;
    for (Device& device : devices)
      if (device.emulating && ei_device_has_capability(device.handle, capability)) return &device;
    return nullptr;
  }
  const WaylandKeymap* Keymap() {
    if (Device* keyboard = WithCapability(EI_DEVICE_CAP_KEYBOARD); keyboard != nullptr && keyboard->keymap)
      return keyboard->keymap.get();
    if (!plainUs) plainUs = WaylandKeymap::PlainUs();
    return plainUs.get();
  }

  void Frame() {
    const std::uint64_t now = context != nullptr ? ei_now(context) : 0;
    for (Device& device : devices)
      if (std::exchange(device.touched, false) && device.emulating) ei_device_frame(device.handle, now);
  }

  void Key(Device& device, unsigned evdev, bool press) {
    ei_device_keyboard_key(device.handle, evdev, press);
    device.touched = true;
    if (device.keymap) device.keymap->UpdateKey(evdev, press);
    if (press) keys[evdev] = device.handle;
    else keys.erase(evdev);
  }

  void Button(Device& device, unsigned button, bool press) {
    // A press of a button already held would be a second press the desktop never lets go.
    if (press == (buttons.count(button) != 0)) return;
    ei_device_button_button(device.handle, button, press);
    device.touched = true;
    if (press) buttons[button] = device.handle;
    else buttons.erase(button);
  }

  void ReleaseAll() {
    for (const auto& [key, handle] : std::map<unsigned, ei_device*>(keys))
      if (Device* device = Find(handle); device != nullptr && device->emulating) Key(*device, key, false);
    for (const auto& [button, handle] : std::map<unsigned, ei_device*>(buttons))
      if (Device* device = Find(handle); device != nullptr && device->emulating) Button(*device, button, false);
    Frame();
    keys.clear();
    buttons.clear();
  }

  // What a device held is gone with it (paused or removed: the desktop let go of it).
  void ForgetHeldOn(ei_device* handle) {
    std::erase_if(keys, [handle](const auto& held) { return held.second == handle; });
    std::erase_if(buttons, [handle](const auto& held) { return held.second == handle; });
    if (Device* device = Find(handle); device != nullptr && device->keymap) device->keymap->ResetState();
  }

  void AddDevice(ei_device* handle) {
    if (devices.size() >= DevicesMax || Find(handle) != nullptr) return;
    Device device;
    device.handle = ei_device_ref(handle);
    device.regions = RegionsOf(handle);
    if (ei_device_has_capability(handle, EI_DEVICE_CAP_KEYBOARD)) {
      std::string error = "the device has no keyboard map";
      if (ei_keymap* keymap = ei_device_keyboard_get_keymap(handle); keymap != nullptr) {
        if (ei_keymap_get_type(keymap) == EI_KEYMAP_TYPE_XKB)
          device.keymap = WaylandKeymap::FromFd(ei_keymap_get_fd(keymap), ei_keymap_get_size(keymap), error);
        else
          error = "the device's keyboard map is of an unknown kind";
      }
      if (!device.keymap) {
        if (handlers.Log) handlers.Log("Keyboard map of the desktop's keyboard not used (" + error + "): keys are typed as on a US keyboard");
        device.keymap = WaylandKeymap::PlainUs();
      }
    }
    if (ei_device_has_capability(handle, EI_DEVICE_CAP_POINTER_ABSOLUTE) && device.regions.empty() && handlers.Log)
      handlers.Log("The desktop's absolute pointer has no usable screen area: absolute moves are left out");
    devices.push_back(std::move(device));
  }

  void RemoveDevice(ei_device* handle) {
    ForgetHeldOn(handle);
    const auto found = std::find_if(devices.begin(), devices.end(), [handle](const Device& d) { return d.handle == handle; });
    if (found == devices.end()) return;
    ei_device_unref(found->handle);
    devices.erase(found);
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
    switch (type) {
      case EI_EVENT_DEVICE_ADDED: AddDevice(handle); break;
      case EI_EVENT_DEVICE_REMOVED: RemoveDevice(handle); break;
      case EI_EVENT_DEVICE_RESUMED:
        if (Device* device = Find(handle); device != nullptr && !device->emulating) {
          ei_device_start_emulating(handle, ++sequence);
          device->emulating = true;
        }
        break;
      case EI_EVENT_DEVICE_PAUSED:
        if (Device* device = Find(handle); device != nullptr) {
          ForgetHeldOn(handle);
          device->emulating = false;
        }
        break;
      default: break;  // a sender is sent nothing else it needs
    }
  }

  void End(const std::string& reason) {
    if (context == nullptr) return;
    keys.clear();
    buttons.clear();
    for (Device& device : devices) ei_device_unref(device.handle);
    devices.clear();
    if (dispatching) retired = std::exchange(context, nullptr);
    else Free();
    if (handlers.Disconnected) handlers.Disconnected(reason);
  }

  void Free() {
    if (context != nullptr) ei_unref(context);
    context = nullptr;
  }
};

EiInjector::EiInjector(EiInjectorHandlers handlers) : s_(std::make_unique<State>()) {
  s_->handlers = std::move(handlers);
}

EiInjector::~EiInjector() {
  s_->handlers = {};
  if (Connected()) s_->ReleaseAll();
  for (State::Device& device : s_->devices) ei_device_unref(device.handle);
  s_->devices.clear();
  s_->Free();
}

bool EiInjector::Connect(int fd) {
  if (s_->context != nullptr) Disconnect();
  return ConnectEi(*s_, ei_new_sender, "Tandrel", fd);
}

bool EiInjector::Connected() const { return s_->context != nullptr; }

int EiInjector::Fd() const { return Connected() ? ei_get_fd(s_->context) : -1; }

void EiInjector::Dispatch() {
  if (Connected()) DispatchEi(*s_);
}

void EiInjector::Disconnect() {
  if (!Connected()) return;
  s_->ReleaseAll();
  s_->End("the connection was closed here");
}

bool EiInjector::CanType() const { return s_->WithCapability(EI_DEVICE_CAP_KEYBOARD) != nullptr; }

bool EiInjector::CanPoint() const {
  return s_->WithCapability(EI_DEVICE_CAP_POINTER) != nullptr || s_->WithCapability(EI_DEVICE_CAP_POINTER_ABSOLUTE) != nullptr;
}

bool EiInjector::InjectKey(const wire::KeyRecord& key) {
  if (wire::IsCharacterRecord(key)) return false;
  State::Device* keyboard = s_->WithCapability(EI_DEVICE_CAP_KEYBOARD);
  if (keyboard == nullptr || !keyboard->keymap) return false;
  unsigned evdev = EvdevOfKeyRecord(key, *keyboard->keymap);
  if (evdev == 0 || evdev > KEY_MAX) return false;
  const bool press = (key.KeyFlags & wire::KeyEventKeyUp) == 0;
  if (press && s_->keys.count(evdev) != 0) return false;
  if (!press && s_->keys.count(evdev) == 0) {
    // The right Alt key where the record named AltGr on another, and the like.
    const std::vector<unsigned> others = EvdevsOfVirtualKey(key.VirtualKey, *keyboard->keymap);
    const auto held = std::find_if(others.begin(), others.end(), [this](unsigned k) { return s_->keys.count(k) != 0; });
    if (held == others.end()) return false;
    evdev = *held;
  }
  s_->Key(*keyboard, evdev, press);
  s_->Frame();
  return true;
}

bool EiInjector::InjectMouse(const wire::MouseRecord& mouse) {
  const std::uint32_t flags = mouse.MouseFlags;
  bool sent = false;
  if ((flags & wire::MouseEventMove) != 0) {
    if ((flags & wire::MouseEventAbsolute) != 0) {
      if (State::Device* device = s_->WithCapability(EI_DEVICE_CAP_POINTER_ABSOLUTE); device != nullptr)
        if (const auto point = AbsolutePoint(device->regions, mouse.DX, mouse.DY)) {
          ei_device_pointer_motion_absolute(device->handle, point->first, point->second);
          device->touched = sent = true;
        }
    } else if (State::Device* device = s_->WithCapability(EI_DEVICE_CAP_POINTER); device != nullptr) {
      ei_device_pointer_motion(device->handle, mouse.DX, mouse.DY);
      device->touched = sent = true;
    }
  }
  if (State::Device* device = s_->WithCapability(EI_DEVICE_CAP_BUTTON); device != nullptr) {
    const struct {
      std::uint32_t flag;
      unsigned button;
      bool press;
    } buttons[] = {
        {wire::MouseEventLeftDown, BTN_LEFT, true},     {wire::MouseEventLeftUp, BTN_LEFT, false},
        {wire::MouseEventRightDown, BTN_RIGHT, true},   {wire::MouseEventRightUp, BTN_RIGHT, false},
        {wire::MouseEventMiddleDown, BTN_MIDDLE, true}, {wire::MouseEventMiddleUp, BTN_MIDDLE, false},
    };
    for (const auto& b : buttons)
      if ((flags & b.flag) != 0) {
        s_->Button(*device, b.button, b.press);
        sent = true;
      }
    // MouseData names the X buttons as bits: 1 the first (back, BTN_SIDE), 2 the second.
    for (const auto& [flag, press] : {std::pair{wire::MouseEventXDown, true}, std::pair{wire::MouseEventXUp, false}}) {
      if ((flags & flag) == 0) continue;
      if ((mouse.MouseData & wire::MouseXButton1) != 0) s_->Button(*device, BTN_SIDE, press);
      if ((mouse.MouseData & wire::MouseXButton2) != 0) s_->Button(*device, BTN_EXTRA, press);
      sent = true;
    }
  }
  if ((flags & (wire::MouseEventWheel | wire::MouseEventHWheel)) != 0)
    if (State::Device* device = s_->WithCapability(EI_DEVICE_CAP_SCROLL); device != nullptr) {
      // A wheel delta is positive away from the user and rightwards; scrolling is
      // positive downwards and rightwards, 120 a notch both.
      const std::int32_t delta = ClampToInt16(mouse.MouseData);
      if ((flags & wire::MouseEventWheel) != 0 && delta != 0) ei_device_scroll_discrete(device->handle, 0, -delta);
      if ((flags & wire::MouseEventHWheel) != 0 && delta != 0) ei_device_scroll_discrete(device->handle, delta, 0);
      device->touched = sent = delta != 0 || sent;
    }
  s_->Frame();
  return sent;
}

bool EiInjector::InjectCharacter(char32_t character) {
  State::Device* keyboard = s_->WithCapability(EI_DEVICE_CAP_KEYBOARD);
  if (keyboard == nullptr || !keyboard->keymap) return false;
  std::vector<unsigned> held;
  for (const auto& [key, handle] : s_->keys) held.push_back(key);
  const auto typing = keyboard->keymap->TypingOf(character, held);
  if (!typing) return false;
  // The key itself held (the peer holds it): let go of it first, so that it types.
  if (s_->keys.count(typing->key) != 0) s_->Key(*keyboard, typing->key, false);
  for (unsigned modifier : typing->modifiers) s_->Key(*keyboard, modifier, true);
  s_->Key(*keyboard, typing->key, true);
  s_->Key(*keyboard, typing->key, false);
  for (auto modifier = typing->modifiers.rbegin(); modifier != typing->modifiers.rend(); ++modifier)
    s_->Key(*keyboard, *modifier, false);
  s_->Frame();
  return true;
}

std::vector<bool> EiInjector::KeysDown(const std::vector<std::uint8_t>& virtualKeys) const {
  std::vector<bool> down(virtualKeys.size(), false);
  if (s_->keys.empty()) return down;
  const WaylandKeymap* keymap = s_->Keymap();
  if (keymap == nullptr) return down;
  for (std::size_t i = 0; i < virtualKeys.size(); ++i)
    for (unsigned key : EvdevsOfVirtualKey(virtualKeys[i], *keymap))
      if (s_->keys.count(key) != 0) down[i] = true;
  return down;
}

void EiInjector::ReleaseAll() {
  if (Connected()) s_->ReleaseAll();
}

std::vector<unsigned> EiInjector::HeldKeys() const {
  std::vector<unsigned> held;
  for (const auto& [key, handle] : s_->keys) held.push_back(key);
  return held;
}

std::vector<unsigned> EiInjector::HeldButtons() const {
  std::vector<unsigned> held;
  for (const auto& [button, handle] : s_->buttons) held.push_back(button);
  return held;
}

}  // namespace tandrel::platform::wayland
