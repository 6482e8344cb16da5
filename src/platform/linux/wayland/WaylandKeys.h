// Keys as a compositor's input devices name them (evdev codes) and as the records carry
// them (set-1 scan codes and virtual-key codes), through the keyboard map a device has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/KeyMap.h"
#include "wire/KeyRecord.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace tandrel::platform::wayland {

// An xkb keycode is the evdev code plus 8, as on X11.
inline constexpr unsigned XkbKeycodeOffset = 8;
// The largest keyboard map text a device may hand over; real ones are under 100 KiB.
inline constexpr std::size_t KeymapSizeMax = 1 << 20;

// A compiled xkb keyboard map and the modifier state that goes with it: what the
// compositor reports while capturing, or what the keys pressed so far make while
// injecting.
class WaylandKeymap {
 public:
  // The map at `fd`, `size` bytes of xkb text (mapped, never read past `size`); none, with
  // `error` saying why, when it is empty, larger than KeymapSizeMax, cannot be mapped or
  // does not compile.
  static std::unique_ptr<WaylandKeymap> FromFd(int fd, std::size_t size, std::string& error);
  static std::unique_ptr<WaylandKeymap> FromText(const std::string& text, std::string& error);
  // A plain US map, for a device that came without one (or with one that does not compile).
  static std::unique_ptr<WaylandKeymap> PlainUs();
  ~WaylandKeymap();
  WaylandKeymap(const WaylandKeymap&) = delete;
  WaylandKeymap& operator=(const WaylandKeymap&) = delete;

  // The modifier state as the compositor reports it.
  void SetModifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked, std::uint32_t group);
  // A key this program pressed or released, so that the state follows its modifiers.
  void UpdateKey(unsigned evdev, bool pressed);
  void ResetState();

  // The keysym the key gives in the active layout at its first level (the keypad's digits
  // while Num Lock is on and Shift is not held); 0 for none.
  std::uint32_t KeysymOfKey(unsigned evdev) const;
  // What the key types in the present state (for a key without a position); 0 for nothing
  // typable.
  char32_t CharacterOfKey(unsigned evdev) const;
  // The evdev code of a key that gives `keysym`, a key of the keyboard (one with a scan
  // code) before one without; 0 for none.
  unsigned KeyOfKeysym(std::uint32_t keysym) const;
  input::KeycodeOfKeysym Layout() const;

  // A key that types `character` and the modifier keys to hold for its level (beyond those
  // already held); none where the map has the character on no key.
  struct Typing {
    unsigned key = 0;
    std::vector<unsigned> modifiers;
  };
  std::optional<Typing> TypingOf(char32_t character, const std::vector<unsigned>& held) const;

 private:
  WaylandKeymap(xkb_context* context, xkb_keymap* keymap);
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
};

// A key's position as a record carries it, from its evdev code and the keysym it gives.
input::ScanCode ScanCodeOfEvdev(unsigned evdev, std::uint32_t keysym);
std::uint8_t VirtualKeyOfEvdev(unsigned evdev, std::uint32_t keysym);
// The evdev code of the key a record names (by scan code, by virtual-key code where that
// is 0 or names no key); 0 for none.
unsigned EvdevOfKeyRecord(const wire::KeyRecord& key, const WaylandKeymap& keymap);
// The keys a virtual-key code names, best first, as evdev codes.
std::vector<unsigned> EvdevsOfVirtualKey(std::uint8_t virtualKey, const WaylandKeymap& keymap);

}  // namespace tandrel::platform::wayland
