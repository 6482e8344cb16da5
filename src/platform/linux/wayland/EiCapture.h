// The input of this computer as the compositor hands it over while it captures: a libei
// receiver context on the socket the desktop gave, its events made into the raw input the
// X11 capture delivers too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace tandrel::platform::wayland {

struct EiCaptureHandlers {
  std::function<void(const RawInput&)> Input;
  // The compositor starts sending this computer's input (the capture is active) and stops.
  std::function<void()> EmulationStarted;
  std::function<void()> EmulationStopped;
  // The connection ended (the server closed it, or it broke); everything held was let go.
  std::function<void(const std::string& reason)> Disconnected;
  // A line for the log (a keyboard map not used, and why).
  std::function<void(const std::string& line)> Log;
};

class EiCapture {
 public:
  explicit EiCapture(EiCaptureHandlers handlers);
  ~EiCapture();
  EiCapture(const EiCapture&) = delete;
  EiCapture& operator=(const EiCapture&) = delete;

  // Takes the connected EIS socket (closed here from now on, also when false is returned).
  bool Connect(int fd);
  bool Connected() const;
  // The socket to watch; Dispatch when it is readable. -1 when not connected.
  int Fd() const;
  void Dispatch();
  // Ends the connection; what is held is released first.
  void Disconnect();

  // The keys (evdev codes) and buttons (BTN_*) held now, as the events so far leave them.
  std::vector<unsigned> HeldKeys() const;
  std::vector<unsigned> HeldButtons() const;
  // Which of the keys with these virtual-key codes are held.
  std::vector<bool> KeysDown(const std::vector<std::uint8_t>& virtualKeys) const;
  // Whether the compositor is sending input now (between start and stop of emulation).
  bool Emulating() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tandrel::platform::wayland
