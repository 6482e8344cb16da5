// A peer's input replayed into this computer through the compositor: a libei sender
// context on the socket the desktop gave, with a device for each kind of input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wire/KeyRecord.h"
#include "wire/MouseRecord.h"

namespace tandrel::platform::wayland {

struct EiInjectorHandlers {
  // The connection ended (the server closed it, or it broke); nothing is held any more.
  std::function<void(const std::string& reason)> Disconnected;
  std::function<void(const std::string& line)> Log;
};

class EiInjector {
 public:
  explicit EiInjector(EiInjectorHandlers handlers = {});
  ~EiInjector();
  EiInjector(const EiInjector&) = delete;
  EiInjector& operator=(const EiInjector&) = delete;

  // Takes the connected EIS socket (closed here from now on, also when false is returned).
  bool Connect(int fd);
  bool Connected() const;
  int Fd() const;
  void Dispatch();
  // Lets go of what is held and ends the connection.
  void Disconnect();

  // Whether a device for keys, and one for pointer moves and buttons, can take input now.
  bool CanType() const;
  bool CanPoint() const;

  // A peer's key: by its scan code, by its virtual-key code where that is 0 or names no
  // key. A press of a key already held is left out (the desktop repeats a held key
  // itself); a release of a key not held lets go of another held key of its code. False
  // when nothing was sent.
  bool InjectKey(const wire::KeyRecord& key);
  // Moves (relative, or absolute 0..65535 over the desktop's screens), buttons and both
  // wheels (120 a notch); false when the record had nothing a device could take.
  bool InjectMouse(const wire::MouseRecord& mouse);
  // Types one character on the key the keyboard map has it on, with its level's
  // modifiers; false where the map has it on no key.
  bool InjectCharacter(char32_t character);
  // Which of the keys with these virtual-key codes this program holds down.
  std::vector<bool> KeysDown(const std::vector<std::uint8_t>& virtualKeys) const;
  // Lets go of every key and button this program holds.
  void ReleaseAll();
  // The keys (evdev codes) and buttons (BTN_*) held now.
  std::vector<unsigned> HeldKeys() const;
  std::vector<unsigned> HeldButtons() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tandrel::platform::wayland
