// The user's own mouse and keyboard in a test desktop: a libei sender over the EIS socket the
// desktop hands out, each event closed by a frame as a real device's are.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct ei;
struct ei_device;
struct ei_seat;

namespace tandrel::wayland_e2e {

class UserInput {
 public:
  // Takes the socket (closes it on failure too). Connected() says whether the devices the
  // desktop offers were resumed in time; Error() why not.
  explicit UserInput(int eisFd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~UserInput();
  UserInput(const UserInput&) = delete;
  UserInput& operator=(const UserInput&) = delete;

  bool Connected() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // Whether the desktop gave an absolute pointer (MoveTo needs one).
  bool HasAbsolutePointer() const { return absolute_ != nullptr; }

  // Each returns false when the device for it is missing or the connection has gone.
  bool Move(double dx, double dy);
  bool MoveTo(double x, double y);
  bool Button(uint32_t evdevButton, bool down);
  bool Scroll(int32_t steps_dx, int32_t steps_dy);  // in notches of a wheel
  bool Key(uint32_t evdevKey, bool down);

 private:
  void Dispatch();
  bool Ready(ei_device* device);
  void Frame(ei_device* device);
  ei_device* ClickingDevice() const;

  ei* context_ = nullptr;
  ei_seat* seat_ = nullptr;
  ei_device* pointer_ = nullptr;
  ei_device* absolute_ = nullptr;
  ei_device* keyboard_ = nullptr;
  ei_device* lastMoved_ = nullptr;
  bool pointerResumed_ = false;
  bool absoluteResumed_ = false;
  bool keyboardResumed_ = false;
  uint32_t sequence_ = 0;
  std::string error_;
};

}  // namespace tandrel::wayland_e2e
