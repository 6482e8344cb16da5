// A libei sender that binds every capability of the desktop's seat and starts emulating on
// each device as soon as the desktop resumes it.
#include "wayland-e2e/support/UserInput.h"

#include <libei.h>
#include <poll.h>
#include <unistd.h>


namespace tandrel::wayland_e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool IsRelativePointer(ei_device* device) { return ei_device_has_capability(device, EI_DEVICE_CAP_POINTER); }
bool IsAbsolutePointer(ei_device* device) {
  return ei_device_has_capability(device, EI_DEVICE_CAP_POINTER_ABSOLUTE);
}
bool IsKeyboard(ei_device* device) { return ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD); }

}  // namespace

UserInput::UserInput(int eisFd, std::chrono::milliseconds timeout) {
  context_ = ei_new_sender(nullptr);
  if (!context_) {
    if (eisFd >= 0) close(eisFd);
    error_ = "cannot make a libei sender";
    return;
  }
  ei_configure_name(context_, "tandrel test user");
  if (eisFd < 0 || ei_setup_backend_fd(context_, eisFd) != 0) {
    error_ = "the desktop gave no usable EIS socket";
    return;
  }
  // Ready when a relative pointer and a keyboard are resumed; an absolute pointer is waited
  // for a little longer where the desktop offers one.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    Dispatch();
    if (!error_.empty()) return;
    const bool absoluteSettled = !absolute_ || absoluteResumed_;
    if (pointerResumed_ && keyboardResumed_ && absoluteSettled) return;
    pollfd wait{ei_get_fd(context_), POLLIN, 0};
    poll(&wait, 1, 20);
  }
  if (!(pointerResumed_ && keyboardResumed_))
    error_ = std::string("the desktop did not resume a ") + (pointerResumed_ ? "keyboard" : "pointer") + " in time";
}

UserInput::~UserInput() {
  for (ei_device* device : {pointer_, absolute_, keyboard_})
    if (device) ei_device_unref(device);
  if (seat_) ei_seat_unref(seat_);
  if (context_) ei_unref(context_);
}

void UserInput::Dispatch() {
  ei_dispatch(context_);
  while (ei_event* event = ei_get_event(context_)) {
    ei_device* device = ei_event_get_device(event);
    switch (ei_event_get_type(event)) {
      case EI_EVENT_SEAT_ADDED:
        if (!seat_) {
          seat_ = ei_seat_ref(ei_event_get_seat(event));
          ei_seat_bind_capabilities(seat_, EI_DEVICE_CAP_POINTER, EI_DEVICE_CAP_POINTER_ABSOLUTE,
                                    EI_DEVICE_CAP_BUTTON, EI_DEVICE_CAP_SCROLL, EI_DEVICE_CAP_KEYBOARD, nullptr);
        }
        break;
      case EI_EVENT_DEVICE_ADDED:
        // One device may be both a relative and an absolute pointer; it is held as each.
        if (IsRelativePointer(device) && !pointer_) pointer_ = ei_device_ref(device);
        if (IsAbsolutePointer(device) && !absolute_) absolute_ = ei_device_ref(device);
        if (IsKeyboard(device) && !keyboard_) keyboard_ = ei_device_ref(device);
        break;
      case EI_EVENT_DEVICE_RESUMED:
        if (device == pointer_) pointerResumed_ = true;
        if (device == absolute_) absoluteResumed_ = true;
        if (device == keyboard_) keyboardResumed_ = true;
        if (device == pointer_ || device == absolute_ || device == keyboard_)
          ei_device_start_emulating(device, ++sequence_);
        break;
      case EI_EVENT_DEVICE_PAUSED:
        if (device == pointer_) pointerResumed_ = false;
        if (device == absolute_) absoluteResumed_ = false;
        if (device == keyboard_) keyboardResumed_ = false;
        break;
      case EI_EVENT_DEVICE_REMOVED:
        if (lastMoved_ == device) lastMoved_ = nullptr;
        for (ei_device** held : {&pointer_, &absolute_, &keyboard_})
          if (*held == device) {
            ei_device_unref(*held);
            *held = nullptr;
          }
        break;
      case EI_EVENT_DISCONNECT:
        error_ = "the desktop closed the EIS connection";
        break;
      default:
        break;
    }
    ei_event_unref(event);
  }
}

bool UserInput::Ready(ei_device* device) {
  Dispatch();
  if (!error_.empty() || !device) return false;
  if (device == pointer_) return pointerResumed_;
  if (device == absolute_) return absoluteResumed_;
  return keyboardResumed_;
}

void UserInput::Frame(ei_device* device) {
  ei_device_frame(device, ei_now(context_));
  Dispatch();
}

bool UserInput::Move(double dx, double dy) {
  if (!Ready(pointer_)) return false;
  ei_device_pointer_motion(pointer_, dx, dy);
  Frame(pointer_);
  lastMoved_ = pointer_;
  return true;
}

bool UserInput::MoveTo(double x, double y) {
  if (!Ready(absolute_)) return false;
  ei_device_pointer_motion_absolute(absolute_, x, y);
  Frame(absolute_);
  lastMoved_ = absolute_;
  return true;
}

ei_device* UserInput::ClickingDevice() const {
  // Buttons and the wheel go with the device that last moved, as they would on one mouse:
  // a press on the other device may reach the compositor before the motion's focus change.
  if (lastMoved_ && (lastMoved_ == pointer_ || lastMoved_ == absolute_)) return lastMoved_;
  return pointer_ ? pointer_ : absolute_;
}

bool UserInput::Button(uint32_t evdevButton, bool down) {
  ei_device* device = ClickingDevice();
  if (!Ready(device) || !ei_device_has_capability(device, EI_DEVICE_CAP_BUTTON)) return false;
  ei_device_button_button(device, evdevButton, down);
  Frame(device);
  return true;
}

bool UserInput::Scroll(int32_t steps_dx, int32_t steps_dy) {
  ei_device* device = ClickingDevice();
  if (!Ready(device) || !ei_device_has_capability(device, EI_DEVICE_CAP_SCROLL)) return false;
  // libei counts a wheel's notch as 120.
  ei_device_scroll_discrete(device, steps_dx * 120, steps_dy * 120);
  Frame(device);
  return true;
}

bool UserInput::Key(uint32_t evdevKey, bool down) {
  if (!Ready(keyboard_)) return false;
  ei_device_keyboard_key(keyboard_, evdevKey, down);
  Frame(keyboard_);
  return true;
}

}  // namespace tandrel::wayland_e2e
