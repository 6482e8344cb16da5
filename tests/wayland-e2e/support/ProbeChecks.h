// What the Wayland end-to-end tests type and read back: the keys of a US keyboard, the
// pointer and buttons as the probe window's lines tell them, and the KDE user's answer to
// the input-capture question.
#pragma once

#include <linux/input-event-codes.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wayland-e2e/support/UserInput.h"
#include "wayland-e2e/support/WaylandProgram.h"

namespace tandrel::wayland_e2e {

// The keys of a US keyboard, as evdev codes (an X display gets each as its code + 8).
inline const std::vector<unsigned>& UsKeys() {
  static const std::vector<unsigned> keys = [] {
    std::vector<unsigned> all;
    // Main block and keypad.
    for (unsigned code = KEY_ESC; code <= KEY_KPDOT; ++code) all.push_back(code);
    for (unsigned code : {KEY_102ND, KEY_F11, KEY_F12, KEY_KPENTER, KEY_RIGHTCTRL, KEY_KPSLASH, KEY_SYSRQ,
                          KEY_RIGHTALT, KEY_HOME, KEY_UP, KEY_PAGEUP, KEY_LEFT, KEY_RIGHT, KEY_END, KEY_DOWN,
                          KEY_PAGEDOWN, KEY_INSERT, KEY_DELETE, KEY_PAUSE, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_COMPOSE})
      all.push_back(code);
    return all;
  }();
  return keys;
}

// The keys GNOME lets a window see: it keeps the two Super keys for itself (its overview
// key), from its own user's keyboard as much as from any other device.
inline const std::vector<unsigned>& KeysGnomeShows() {
  static const std::vector<unsigned> keys = [] {
    std::vector<unsigned> shown;
    for (unsigned key : UsKeys())
      if (key != KEY_LEFTMETA && key != KEY_RIGHTMETA) shown.push_back(key);
    return shown;
  }();
  return keys;
}

// Where a probe line puts the pointer ("enter X Y", "motion X Y"), in the window's pixels.
inline std::optional<std::array<int, 2>> PointerIn(const std::string& line) {
  long x = 0, y = 0;
  if (std::sscanf(line.c_str(), "enter %ld %ld", &x, &y) == 2 || std::sscanf(line.c_str(), "motion %ld %ld", &x, &y) == 2)
    return std::array<int, 2>{static_cast<int>(x), static_cast<int>(y)};
  return std::nullopt;
}

// The buttons (BTN_*) the probe's lines leave down: pressed and not released since.
inline std::set<unsigned> HeldButtons(const std::vector<std::string>& lines) {
  std::set<unsigned> held;
  for (const std::string& line : lines) {
    unsigned button = 0;
    char state[8] = {};
    if (std::sscanf(line.c_str(), "button %u %7s", &button, state) != 2) continue;
    if (std::string(state) == "down") held.insert(button);
    else held.erase(button);
  }
  return held;
}

// KDE asks at every input-capture session whether this computer's input may be given away:
// the KDE user allows it with Return once the question has the keyboard, pressed until the
// program has its peer and a few times after (the question may come up a moment later).
// False when the program never shook hands.
inline bool AllowKdeInputCapture(UserInput& user, WaylandProgram& program) {
  using namespace std::chrono_literals;
  const bool connected = e2e::WaitFor(
      [&] {
        user.Key(KEY_ENTER, true);
        user.Key(KEY_ENTER, false);
        return program.Output().find("Handshake with: ") != std::string::npos;
      },
      15s);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);
    user.Key(KEY_ENTER, true);
    user.Key(KEY_ENTER, false);
  }
  return connected;
}

}  // namespace tandrel::wayland_e2e
