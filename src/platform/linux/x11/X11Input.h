// This computer's input on an X display: the pointer, the key state, raw capture of every
// mouse and keyboard event (XInput2 raw events, which X delivers even while another client
// grabs the devices) and injection of a peer's records (XTest). X11Input keeps its own Xlib
// connection; the program's loop watches Fd() and calls Dispatch(). Nothing of X or Qt
// leaks through this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

// What capture needs to know of one pointer device.
struct PointerDeviceClasses {
  struct Axis {
    bool absolute = false;  // reports positions, not movements
    double min = 0;         // the range of an absolute axis
    double max = 0;
  };
  struct ScrollAxis {
    int valuator = 0;
    bool horizontal = false;
    double increment = 1;  // valuator units of one wheel notch; negative when inverted
  };
  Axis x;  // valuator 0
  Axis y;  // valuator 1
  std::vector<ScrollAxis> scrollAxes;
};

// Turns one device's raw pointer events into the RawMouse events a Windows driver would
// report: relative moves in device units (fractions carried to the next event), absolute
// positions scaled to 0..65535, buttons, and wheel turns at 120 a notch, whether the device
// reports them as buttons 4 to 7 or on scroll valuators, never both for one turn.
class PointerEventMapper {
 public:
  explicit PointerEventMapper(PointerDeviceClasses classes);
  // `valuators` holds the (number, raw value) pairs the event carries.
  void Motion(std::span<const std::pair<int, double>> valuators, std::vector<RawMouse>& out);
  // `emulated`: the server made this button up from scroll valuator motion.
  void Button(int button, bool pressed, bool emulated, std::vector<RawMouse>& out);

 private:
  PointerDeviceClasses classes_;
  double restX_ = 0, restY_ = 0;         // fractions of moves not yet reported
  double positionX_ = 0, positionY_ = 0; // the last position of an absolute device
  double restWheel_ = 0, restHWheel_ = 0;  // fractions of 1/120 notch not yet reported
};

// Whether the display `displayName` ("" for $DISPLAY) answers a connection.
bool CanOpenDisplay(const std::string& displayName);

class X11Input final : public InputDesk {
 public:
  // Opens its own connection to the display `displayName` ("" for $DISPLAY).
  explicit X11Input(const std::string& displayName);
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // False when the display could not be opened; every call then does nothing.
  bool Connected() const;
  // Called once when the connection to the display breaks (the X server ended, as at
  // logout). Calls made afterwards do nothing; the program never exits from inside Xlib.
  void SetConnectionLostHandler(std::function<void()> handler);
  // The connection's socket, for the loop to watch; -1 when not connected.
  int Fd() const;
  // Handles every event the connection has received, without waiting for more. Capture
  // callbacks run from here. Call it when the socket is readable: it reads what arrived.
  void Dispatch();
  // Handles only the events already read (while another call of this class waited for a
  // reply or wrote its requests: they do not make the socket readable again). No system
  // call; the loop calls it before it goes to sleep.
  void DispatchQueued();

  bool PointerPosition(int& x, int& y) override;
  void SetPointerPosition(int x, int y) override;
  std::vector<bool> KeysDown(const std::vector<std::uint8_t>& virtualKeys) override;
  void InjectKey(const wire::KeyRecord& key) override;
  void InjectCharacter(char32_t character) override;
  void InjectMouse(const wire::MouseRecord& mouse) override;
  // False when the server has no XInput 2.2 (raw events under grabs need it).
  bool StartCapture(std::function<void(const RawInput&)> onInput) override;
  void StopCapture() override;
  void WatchPointer(std::function<void()> onMoved) override;
  bool KeyRepeat(int& delayMs, int& intervalMs) override;

  struct Connection;  // the Xlib side, defined with the implementation

 private:
  std::unique_ptr<Connection> x_;
};

}  // namespace tandrel::platform::linux_desktop
