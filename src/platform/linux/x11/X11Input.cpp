// Raw capture through XInput2, injection through XTest, pointer and key state through
// Xlib, all on one connection of its own, whose events XCB reads.
#include "platform/linux/x11/X11Input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "input/KeyMap.h"
#include "input/PointerAcceleration.h"
#include "platform/linux/x11/InjectionGuard.h"
#include "platform/linux/x11/XlibWire.h"
#include "wire/KeyRecord.h"

namespace tandrel::platform::linux_desktop {
namespace {

constexpr int WheelNotch = 120;
// How long the pointer settings read from the server are trusted: the user may change them
// while a peer drives the pointer, and reading them costs round trips.
constexpr auto PointerSettingsLifetime = std::chrono::seconds(5);
constexpr double AbsoluteSpan = 65535;
// Spare key codes given a character to type it: how many at most, and how long one keeps
// its character after its last use. Each program reads the new map when told of the
// change, which may be after the key was typed: taken back at once, the character would
// be gone before some programs read it.
constexpr std::size_t SpareKeysMax = 8;
constexpr auto SpareKeyHold = std::chrono::seconds(1);

std::int16_t ClampToInt16(long value) {
  return static_cast<std::int16_t>(std::clamp<long>(value, std::numeric_limits<std::int16_t>::min(),
                                                    std::numeric_limits<std::int16_t>::max()));
}

// An absolute axis position as 0..65535 over the axis range.
std::int32_t ScaleAbsolute(double value, const PointerDeviceClasses::Axis& axis) {
  if (axis.max <= axis.min) return static_cast<std::int32_t>(std::lround(value));
  const double scaled = (value - axis.min) * AbsoluteSpan / (axis.max - axis.min);
  return static_cast<std::int32_t>(std::lround(std::clamp(scaled, 0.0, AbsoluteSpan)));
}

// Takes the whole units out of `rest`, leaving the fraction for the next event.
long TakeWhole(double& rest) {
  const double whole = std::trunc(rest);
  rest -= whole;
  return static_cast<long>(whole);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// PointerEventMapper

PointerEventMapper::PointerEventMapper(PointerDeviceClasses classes) : classes_(std::move(classes)) {}

void PointerEventMapper::Motion(std::span<const std::pair<int, double>> valuators,
                                std::vector<RawMouse>& out) {
  bool hasX = false, hasY = false;
  double dx = 0, dy = 0;
  for (const auto& [number, value] : valuators) {
    if (number == 0) {
      hasX = true;
      dx = value;
    } else if (number == 1) {
      hasY = true;
      dy = value;
    }
    for (const PointerDeviceClasses::ScrollAxis& axis : classes_.scrollAxes) {
      if (axis.valuator != number || axis.increment == 0) continue;
      // X scrolls down for positive values; a wheel delta is positive away from the user.
      const double notches = value / axis.increment;
      if (axis.horizontal)
        restHWheel_ += notches * WheelNotch;
      else
        restWheel_ -= notches * WheelNotch;
    }
  }

  if (classes_.x.absolute || classes_.y.absolute) {
    if (hasX) positionX_ = dx;
    if (hasY) positionY_ = dy;
    if (hasX || hasY) {
      RawMouse mouse;
      mouse.absolute = true;
      mouse.lastX = ScaleAbsolute(positionX_, classes_.x);
      mouse.lastY = ScaleAbsolute(positionY_, classes_.y);
      out.push_back(mouse);
    }
  } else {
    restX_ += dx;
    restY_ += dy;
    const long x = TakeWhole(restX_), y = TakeWhole(restY_);
    if (x != 0 || y != 0) {
      RawMouse mouse;
      mouse.lastX = static_cast<std::int32_t>(x);
      mouse.lastY = static_cast<std::int32_t>(y);
      out.push_back(mouse);
    }
  }

  // A high-resolution wheel or a touchpad reports parts of a notch, as such a wheel does
  // on Windows; what is left under 1/120 waits for the next event.
  if (const long wheel = TakeWhole(restWheel_); wheel != 0) {
    RawMouse mouse;
    mouse.buttonFlags = RawMouse::Wheel;
    mouse.buttonData = ClampToInt16(wheel);
    out.push_back(mouse);
  }
  if (const long hwheel = TakeWhole(restHWheel_); hwheel != 0) {
    RawMouse mouse;
    mouse.buttonFlags = RawMouse::HWheel;
    mouse.buttonData = ClampToInt16(hwheel);
    out.push_back(mouse);
  }
}

void PointerEventMapper::Button(int button, bool pressed, bool emulated, std::vector<RawMouse>& out) {
  RawMouse mouse;
  switch (button) {
    case 1: mouse.buttonFlags = pressed ? RawMouse::LeftDown : RawMouse::LeftUp; break;
    case 2: mouse.buttonFlags = pressed ? RawMouse::MiddleDown : RawMouse::MiddleUp; break;
    case 3: mouse.buttonFlags = pressed ? RawMouse::RightDown : RawMouse::RightUp; break;
    case 8: mouse.buttonFlags = pressed ? RawMouse::Button4Down : RawMouse::Button4Up; break;
    case 9: mouse.buttonFlags = pressed ? RawMouse::Button5Down : RawMouse::Button5Up; break;
    case 4: case 5: case 6: case 7:
      // A device with scroll valuators reports each turn there too, and the server makes
      // up the buttons from them: those are left out so that a turn counts once.
      if (!pressed || (emulated && !classes_.scrollAxes.empty())) return;
      mouse.buttonFlags = button <= 5 ? RawMouse::Wheel : RawMouse::HWheel;
      mouse.buttonData = (button == 4 || button == 7) ? WheelNotch : -WheelNotch;
      break;
    default: return;
  }
  out.push_back(mouse);
}

// ---------------------------------------------------------------------------------------
// X11Input

struct X11Input::Connection {
  Display* display = nullptr;
  // The events are XCB's to read: Xlib reads its socket after every flush and after every
  // event in search of more, an empty read each time, and one read of what arrived is
  // all a move needs. Xlib still makes the requests and waits for the replies.
  xcb_connection_t* xcb = nullptr;
  std::unique_ptr<XlibWire> wire;
  // The display went away: Xlib answers nothing more on this connection.
  bool lost = false;
  std::function<void()> onLost;
  Window root = 0;
  int screen = 0;
  int minKeycode = 8, maxKeycode = 255;
  bool xtest = false;
  int xiOpcode = -1;  // -1: no XInput 2.2
  int xkbEventBase = -1;

  // The keyboard state the layout is read with: kept from XkbStateNotify while capturing.
  int group = 0;
  unsigned mods = 0, lockedMods = 0, numLockMask = 0;

  bool capturing = false;
  std::function<void(const RawInput&)> onInput;
  std::function<void()> onPointerMoved;
  std::map<int, PointerEventMapper> pointers;  // by source device

  // Injection: parts of a wheel notch not yet turned, and the keys a record pressed.
  int wheelRest = 0, hwheelRest = 0;
  std::bitset<256> injectedDown;
  std::uint16_t buttonsDown = 0;  // bit n: button n, pressed by a record and not yet let go
  // Capture: what each key without a position typed at its press, for its release (the
  // tool that gave the key its character takes it back in between).
  std::array<char32_t, 256> typedByKey{};

  // The keyboard map with its key types, read when a character is typed and the map has
  // changed since.
  XkbDescPtr keymap = nullptr;
  bool keymapStale = true;
  // Spare key codes (none of the layout's) given a character for a moment to type it.
  struct SpareKey {
    unsigned keycode = 0;
    KeySym keysym = NoSymbol;
    std::chrono::steady_clock::time_point used;
  };
  std::vector<SpareKey> spareKeys;
  // A peer's relative moves arrive raw and the server does not accelerate faked motion:
  // they get the acceleration this computer's own mouse has.
  input::PointerAcceleration acceleration;
  std::chrono::steady_clock::time_point pointerSettingsRead;
  bool pointerSettingsKnown = false;

  // The first key that gives the keysym, but a key of the keyboard before one without a
  // position: a spare key a tool gave the keysym for a moment (it is about to lose it
  // again), or the AltGr key 92 where the right Alt key carries AltGr too.
  // The search is kept until the map changes: it runs at every crossing for AltGr, which
  // a US map gives only key 92.
  unsigned KeycodeOf(std::uint32_t keysym) const {
    const unsigned first = XKeysymToKeycode(display, keysym);
    if (first == 0 || input::ScanCodeOfKeycode(first).code != 0) return first;
    if (const auto known = keyOfKeyboard.find(keysym); known != keyOfKeyboard.end()) return known->second;
    unsigned found = first;
    for (int keycode = minKeycode; keycode <= maxKeycode && found == first; ++keycode) {
      if (input::ScanCodeOfKeycode(keycode).code == 0) continue;
      for (const int keyGroup : {group, 0})
        for (int level = 0; level < 4; ++level)
          if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), keyGroup, level) == keysym)
            found = static_cast<unsigned>(keycode);
    }
    keyOfKeyboard[keysym] = found;
    return found;
  }
  mutable std::map<std::uint32_t, unsigned> keyOfKeyboard;
  input::KeycodeOfKeysym Layout() const {
    return [this](std::uint32_t keysym) { return KeycodeOf(keysym); };
  }

  // Whether `keycode` is down in a keymap as XQueryKeymap gives it.
  static bool Down(const char (&keys)[32], unsigned keycode) {
    return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
  }

  bool KeyIsDown(unsigned keycode) const {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return Down(keys, keycode);
  }

  // Capture wants every raw event; a pointer watch only the motion. While our own moves
  // are replayed, the watch takes the motion from each pointer device but the one that
  // passes on faked motion: our moves are told at once instead of coming back as events,
  // one more wake-up per move.
  void SelectEvents(bool on) {
    unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
    unsigned char devices[XIMaskLen(XI_LASTEVENT)] = {};
    unsigned char motion[XIMaskLen(XI_LASTEVENT)] = {};
    const bool watch = !on && static_cast<bool>(onPointerMoved);
    const bool quiet = watch && injectionQuiet.on;
    if (watch && !quiet) XISetMask(raw, XI_RawMotion);
    if (quiet) XISetMask(motion, XI_RawMotion);
    if (on) {
      for (int type : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress,
                       XI_RawKeyRelease})
        XISetMask(raw, type);
      XISetMask(devices, XI_DeviceChanged);
    }
    if (on || watch) XISetMask(devices, XI_HierarchyChanged);
    std::vector<XIEventMask> masks{{XIAllMasterDevices, sizeof raw, raw}, {XIAllDevices, sizeof devices, devices}};
    const std::vector<int> wanted = quiet ? otherPointers : std::vector<int>{};
    for (int id : injectionQuiet.selected)
      if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) masks.push_back({id, 0, nullptr});
    for (int id : wanted) masks.push_back({id, sizeof motion, motion});
    injectionQuiet.selected = wanted;
    XISelectEvents(display, root, masks.data(), static_cast<int>(masks.size()));
    if (xkbEventBase >= 0) {
      const unsigned long details = on ? XkbGroupStateMask | XkbModifierStateMask | XkbModifierLockMask : 0;
      XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify,
                            XkbGroupStateMask | XkbModifierStateMask | XkbModifierLockMask, details);
    }
    XFlush(display);
  }

  void ReadKeyboardState() {
    if (xkbEventBase < 0) return;
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
      group = state.group;
      mods = state.mods;
      lockedMods = state.locked_mods;
    }
    numLockMask = XkbKeysymToModifiers(display, XK_Num_Lock);
  }

  // The pointer devices as the server describes them now.
  void ReadPointerDevices() {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      const XIDeviceInfo& device = devices[i];
      if (pointers.contains(device.deviceid)) continue;
      // The XTEST pointer passes on what a client fakes: movements for relative motion,
      // screen positions for absolute motion, with nothing in the raw event to tell them
      // apart. It is taken as relative, the way tools drive a forwarding computer.
      const bool xtest = std::strstr(device.name, " XTEST pointer") != nullptr;
      PointerDeviceClasses classes;
      for (int c = 0; c < device.num_classes; ++c) {
        const XIAnyClassInfo* any = device.classes[c];
        if (any->type == XIValuatorClass) {
          const auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(any);
          if (valuator->number > 1) continue;
          PointerDeviceClasses::Axis& axis = valuator->number == 0 ? classes.x : classes.y;
          axis.absolute = valuator->mode == XIModeAbsolute && !xtest;
          axis.min = valuator->min;
          axis.max = valuator->max;
        } else if (any->type == XIScrollClass) {
          const auto* scroll = reinterpret_cast<const XIScrollClassInfo*>(any);
          classes.scrollAxes.push_back(
              {scroll->number, scroll->scroll_type == XIScrollTypeHorizontal, scroll->increment});
        }
      }
      pointers.emplace(device.deviceid, PointerEventMapper(std::move(classes)));
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
  }

  PointerEventMapper& Pointer(int deviceId) {
    if (!pointers.contains(deviceId)) ReadPointerDevices();
    // A device gone again before it could be read still moves relatively.
    return pointers.try_emplace(deviceId, PointerDeviceClasses{}).first->second;
  }

  std::uint32_t KeysymOfKey(unsigned keycode) const {
    KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), group, 0);
    int keyGroup = group;
    if (keysym == NoSymbol && group != 0) {
      keyGroup = 0;
      keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
    }
    // The keypad answers with digits while Num Lock is on and Shift is not held.
    if (IsKeypadKey(keysym) && (lockedMods & numLockMask) != 0 && (mods & ShiftMask) == 0) {
      const KeySym withNumLock = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), keyGroup, 1);
      if (withNumLock != NoSymbol) keysym = withNumLock;
    }
    return static_cast<std::uint32_t>(keysym);
  }

  // The character a key without a position types: read at its press, while the tool that
  // gave the key a keysym still has it there, at the level the held modifiers choose.
  char32_t CharacterOfSpareKey(unsigned keycode, bool released) {
    if (keycode >= typedByKey.size()) return 0;
    if (released) return std::exchange(typedByKey[keycode], 0);
    KeySym keysym = NoSymbol;
    unsigned consumed = 0;
    XkbLookupKeySym(display, static_cast<KeyCode>(keycode), XkbBuildCoreState(mods, group), &consumed, &keysym);
    const char32_t character = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym));
    typedByKey[keycode] = wire::IsTypableCharacter(character) ? character : 0;
    return typedByKey[keycode];
  }

  XkbDescPtr Keymap() {
    if (keymapStale || keymap == nullptr) {
      if (keymap != nullptr) XkbFreeKeyboard(keymap, 0, True);
      keymap = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      keymapStale = false;
    }
    return keymap;
  }

  void Tap(unsigned keycode) {
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  }

  // Types the keysym on a key of the layout that has it in the active group, with its
  // level's modifiers: those that are not held are pressed around it (Shift, AltGr);
  // false when no key has it or a held modifier would choose another level.
  bool TypeOnLayout(const std::vector<KeySym>& keysyms) {
    XkbDescPtr xkb = Keymap();
    XkbStateRec state{};
    if (xkb == nullptr || xkb->map == nullptr || XkbGetState(display, XkbUseCoreKbd, &state) != Success)
      return false;
    const unsigned level3Mask = XkbKeysymToModifiers(display, XK_ISO_Level3_Shift);
    for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
      // Keys without a position are left alone: a tool may be using one as a spare.
      if (input::ScanCodeOfKeycode(keycode).code == 0 || XkbKeyNumGroups(xkb, keycode) == 0) continue;
      const int group = state.group % XkbKeyNumGroups(xkb, keycode);
      const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
      for (int level = 0; level < XkbKeyGroupWidth(xkb, keycode, group); ++level) {
        const KeySym keysym = XkbKeySymEntry(xkb, keycode, level, group);
        if (std::find(keysyms.begin(), keysyms.end(), keysym) == keysyms.end()) continue;
        // The modifiers that choose this level: none for the first.
        std::optional<unsigned> wanted;
        if (level == 0) wanted = 0;
        for (int i = 0; i < type->map_count && !wanted; ++i)
          if (type->map[i].active && type->map[i].level == level) wanted = type->map[i].mods.mask;
        if (!wanted) continue;
        const unsigned held = state.mods & type->mods.mask;
        if ((held & ~*wanted) != 0) continue;
        std::vector<unsigned> modifierKeys;
        const unsigned missing = *wanted & ~held;
        if ((missing & ShiftMask) != 0) modifierKeys.push_back(KeycodeOf(XK_Shift_L));
        if (level3Mask != 0 && (missing & level3Mask) != 0) modifierKeys.push_back(KeycodeOf(XK_ISO_Level3_Shift));
        if ((missing & ~(ShiftMask | level3Mask)) != 0 ||
            std::find(modifierKeys.begin(), modifierKeys.end(), 0u) != modifierKeys.end())
          continue;
        for (unsigned modifier : modifierKeys) XTestFakeKeyEvent(display, modifier, True, CurrentTime);
        Tap(static_cast<unsigned>(keycode));
        for (auto modifier = modifierKeys.rbegin(); modifier != modifierKeys.rend(); ++modifier)
          XTestFakeKeyEvent(display, *modifier, False, CurrentTime);
        return true;
      }
    }
    return false;
  }

  // Types the keysym on a spare key code given it for a moment, as tools that type text
  // do: the spare keys are the layout's empty ones from the top (tools take them from the
  // bottom), each keeps its keysym while it is used and is emptied again a moment after
  // (RestoreSpareKeys).
  bool TypeOnSpareKey(KeySym keysym) {
    const auto now = std::chrono::steady_clock::now();
    for (SpareKey& spare : spareKeys) {
      if (spare.keysym != keysym) continue;
      spare.used = now;
      Tap(spare.keycode);
      return true;
    }
    SpareKey* slot = nullptr;
    if (spareKeys.size() < SpareKeysMax) {
      XkbDescPtr xkb = Keymap();
      if (xkb == nullptr || xkb->map == nullptr) return false;
      for (int keycode = xkb->max_key_code; keycode >= xkb->min_key_code && slot == nullptr; --keycode) {
        const bool taken = std::any_of(spareKeys.begin(), spareKeys.end(),
                                       [&](const SpareKey& spare) { return spare.keycode == unsigned(keycode); });
        if (XkbKeyNumSyms(xkb, keycode) != 0 || taken || injectedDown[keycode]) continue;
        slot = &spareKeys.emplace_back(SpareKey{static_cast<unsigned>(keycode), NoSymbol, now});
      }
    }
    if (slot == nullptr && !spareKeys.empty())
      slot = &*std::min_element(spareKeys.begin(), spareKeys.end(),
                                [](const SpareKey& a, const SpareKey& b) { return a.used < b.used; });
    if (slot == nullptr) return false;
    KeySym both[2] = {keysym, keysym};  // the same with Shift
    slot->keysym = keysym;
    TellGuard();
    XChangeKeyboardMapping(display, static_cast<int>(slot->keycode), 2, both, 1);
    slot->used = now;
    Tap(slot->keycode);
    return true;
  }

  // The guardian that lets go of all this should the program be killed is told of every
  // change: of a press or a borrowed key before it reaches the server, of a release after.
  void TellGuard() {
    InjectionGuard* guard = InjectionGuard::Current();
    if (guard == nullptr) return;
    HeldInjection held;
    held.keys = injectedDown;
    held.buttons = buttonsDown;
    for (const SpareKey& spare : spareKeys)
      if (spare.keysym != NoSymbol) held.borrowed.push_back({spare.keycode, spare.keysym});
    guard->TellHeld(held);
  }

  // Empties the spare keys not used for a while (every one with `all`): the keyboard map
  // is left as it was.
  void RestoreSpareKeys(bool all) {
    if (spareKeys.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    const auto idle = [&](const SpareKey& spare) { return all || now - spare.used >= SpareKeyHold; };
    for (const SpareKey& spare : spareKeys) {
      if (!idle(spare)) continue;
      KeySym empty = NoSymbol;
      XChangeKeyboardMapping(display, static_cast<int>(spare.keycode), 1, &empty, 1);
    }
    std::erase_if(spareKeys, idle);
    XFlush(display);
    TellGuard();
  }

  // Where the pointer is, as this computer's own injection has moved it since it was last
  // read: the edge check asks after every injected move, and a round trip to the server
  // for each would cost the injecting computer more than the move itself. The estimate is
  // exact while nothing else moves the pointer; it is given out only away from the screen's
  // edges (where the exact column decides a switch) and for a short while after a real read.
  struct PointerEstimate {
    bool valid = false;
    int x = 0, y = 0;
    int width = 0, height = 0;  // the root window, read with the position
    int pending = 0;            // our injected moves whose raw events have not come back
    std::chrono::steady_clock::time_point read;
  };
  PointerEstimate estimate;
  int xtestPointer = -1;  // the device that passes on faked motion, ours among it
  static constexpr int EstimateEdgeMargin = 16;
  static constexpr auto EstimateLifetime = std::chrono::milliseconds(250);

  bool ReadPointer(int& x, int& y) {
    Window rootOut = 0, child = 0;
    int windowX = 0, windowY = 0;
    unsigned mask = 0;
    if (XQueryPointer(display, root, &rootOut, &child, &x, &y, &windowX, &windowY, &mask) != True) {
      estimate.valid = false;
      return false;
    }
    if (!estimate.valid || estimate.width <= 0) {
      int gx = 0, gy = 0;
      unsigned width = 0, height = 0, border = 0, depth = 0;
      if (XGetGeometry(display, root, &rootOut, &gx, &gy, &width, &height, &border, &depth)) {
        estimate.width = static_cast<int>(width);
        estimate.height = static_cast<int>(height);
      }
    }
    estimate.valid = estimate.width > 0 && !capturing && static_cast<bool>(onPointerMoved);
    estimate.x = x;
    estimate.y = y;
    estimate.read = std::chrono::steady_clock::now();
    return true;
  }

  bool EstimatedPointer(int& x, int& y) const {
    if (!estimate.valid || capturing) return false;
    if (std::chrono::steady_clock::now() - estimate.read > EstimateLifetime) return false;
    const int m = EstimateEdgeMargin;
    if (estimate.x < m || estimate.x >= estimate.width - m || estimate.y < m || estimate.y >= estimate.height - m)
      return false;
    x = estimate.x;
    y = estimate.y;
    return true;
  }

  void Injected(int dx, int dy) {
    if (!estimate.valid) return;
    estimate.x = std::clamp(estimate.x + dx, 0, std::max(estimate.width - 1, 0));
    estimate.y = std::clamp(estimate.y + dy, 0, std::max(estimate.height - 1, 0));
  }

  // Raw motion while watching: our own injection coming back, or something else moving
  // the pointer, after which only a real read says where it is.
  void SawMotion(int source) {
    if (source == xtestPointer && estimate.pending > 0) {
      --estimate.pending;
      return;
    }
    estimate.valid = false;
  }

  void FindPointerDevices() {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    xtestPointer = -1;
    otherPointers.clear();
    for (int i = 0; i < count; ++i) {
      if (devices[i].use != XISlavePointer) continue;
      if (std::strstr(devices[i].name, " XTEST pointer") != nullptr)
        xtestPointer = devices[i].deviceid;
      else
        otherPointers.push_back(devices[i].deviceid);
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
  }

  // The watch leaves out the faked motion while this computer replays a peer's moves,
  // and takes it again once they have stopped for a while. Other programs that fake
  // motion meanwhile (a remote desktop) go unseen then, like a warp: the estimate is
  // given out only for a short while after a real read.
  struct InjectionQuiet {
    bool on = false;
    std::chrono::steady_clock::time_point lastMove;
    std::vector<int> selected;  // the devices whose motion is selected one by one
  };
  InjectionQuiet injectionQuiet;
  std::vector<int> otherPointers;  // the pointer devices but the XTEST one
  static constexpr auto InjectionQuietAfter = std::chrono::seconds(1);

  // After each injected move: told to the watch without waiting for its raw event.
  void InjectedMove() {
    if (capturing || !onPointerMoved) return;
    // Sent before the faked motion is left out below, this move's raw event still comes.
    if (!injectionQuiet.on) ++estimate.pending;
    injectionQuiet.lastMove = std::chrono::steady_clock::now();
    PointerMoved();
    if (injectionQuiet.on || xtestPointer < 0) return;
    injectionQuiet.on = true;
    SelectEvents(false);
  }

  void EndInjectionQuiet() {
    if (!injectionQuiet.on) return;
    if (std::chrono::steady_clock::now() - injectionQuiet.lastMove < InjectionQuietAfter) return;
    injectionQuiet.on = false;
    estimate.valid = false;
    if (!capturing && onPointerMoved) SelectEvents(false);
  }

  // Moves are gathered and told once per dispatch: the watcher reads the position anew.
  bool pointerMoved = false;
  void PointerMoved() { pointerMoved = !capturing; }
  void TellPointerMoved() {
    if (!pointerMoved) return;
    pointerMoved = false;
    const auto handler = onPointerMoved;
    if (handler && !capturing) handler();
  }

  void Deliver(const RawInput& input) {
    if (!capturing) return;
    // A copy: the handler may start capture anew with another one.
    const auto handler = onInput;
    if (handler) handler(input);
  }

  void HandleRaw(const XIRawEvent& event) {
    RawInput input;
    switch (event.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const unsigned keycode = static_cast<unsigned>(event.detail);
        const std::uint32_t keysym = KeysymOfKey(keycode);
        const input::ScanCode scan = input::ScanCodeOfKey(keycode, keysym);
        input.kind = RawInput::Kind::Keyboard;
        input.keyboard.makeCode = scan.code;
        const bool released = event.evtype == XI_RawKeyRelease;
        input.keyboard.flags = static_cast<std::uint16_t>((released ? RawKeyboard::Break : 0) |
                                                          (scan.extended ? RawKeyboard::E0 : 0));
        input.keyboard.virtualKey = input::VirtualKeyOfKey(keycode, keysym);
        if (scan.code == 0) input.keyboard.character = CharacterOfSpareKey(keycode, released);
        Deliver(input);
        return;
      }
      case XI_RawMotion:
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        if (!capturing) {
          if (event.evtype == XI_RawMotion) {
            SawMotion(event.sourceid);
            PointerMoved();
          }
          return;
        }
        std::vector<RawMouse> mice;
        PointerEventMapper& pointer = Pointer(event.sourceid);
        if (event.evtype == XI_RawMotion) {
          std::vector<std::pair<int, double>> valuators;
          int index = 0;
          for (int number = 0; number < event.valuators.mask_len * 8; ++number)
            if (XIMaskIsSet(event.valuators.mask, number))
              valuators.emplace_back(number, event.raw_values[index++]);
          pointer.Motion(valuators, mice);
        } else {
          pointer.Button(event.detail, event.evtype == XI_RawButtonPress,
                         (event.flags & XIPointerEmulated) != 0, mice);
        }
        input.kind = RawInput::Kind::Mouse;
        for (const RawMouse& mouse : mice) {
          input.mouse = mouse;
          Deliver(input);
        }
        return;
      }
      default: return;
    }
  }

  void HierarchyChanged(const XIHierarchyEvent& changed) {
    pointers.clear();
    if (!onPointerMoved) return;
    // A device gone has taken its selection with it.
    for (int i = 0; i < changed.num_info; ++i)
      if ((changed.info[i].flags & (XISlaveRemoved | XIDeviceDisabled)) != 0)
        std::erase(injectionQuiet.selected, changed.info[i].deviceid);
    FindPointerDevices();
    if (injectionQuiet.on && !capturing) SelectEvents(false);
  }

  void HandleInputEvent(const XGenericEventCookie& cookie) {
    switch (cookie.evtype) {
      case XI_HierarchyChanged: HierarchyChanged(*static_cast<const XIHierarchyEvent*>(cookie.data)); break;
      case XI_DeviceChanged: {
        const auto* changed = static_cast<const XIDeviceChangedEvent*>(cookie.data);
        if (changed->reason == XIDeviceChange) pointers.erase(changed->deviceid);
        break;
      }
      default: HandleRaw(*static_cast<const XIRawEvent*>(cookie.data)); break;
    }
  }

  void Handle(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      keymapStale = true;
      keyOfKeyboard.clear();
    } else if (xkbEventBase >= 0 && event.type == xkbEventBase) {
      const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
      if (xkb.any.xkb_type == XkbStateNotify) {
        group = xkb.state.group;
        mods = xkb.state.mods;
        lockedMods = xkb.state.locked_mods;
      }
    }
  }

  // An event as XCB read it; freed here. Errors of requests without replies (none of ours
  // is expected to fail) are dropped, as are events nobody here selected.
  void Handle(xcb_generic_event_t* event) {
    const int type = event->response_type & 0x7f;
    if (type == GenericEvent) {
      XGenericEventCookie cookie;
      if (xiOpcode >= 0 && reinterpret_cast<const xcb_ge_generic_event_t*>(event)->extension == xiOpcode &&
          wire->ToCookie(event, xiOpcode, cookie)) {
        HandleInputEvent(cookie);
        XlibWire::FreeCookie(cookie);
      }
    } else if (type == MappingNotify || (xkbEventBase >= 0 && type == xkbEventBase)) {
      // Through Xlib's converters: Xkb keeps its copy of the keyboard map from these.
      XEvent converted;
      if (wire->ToEvent(event, converted)) Handle(converted);
    }
    std::free(event);
  }

  // What XCB has already read: events that came in while a request waited for its reply
  // or while a flush wrote, which do not make the socket readable again. No system call.
  void HandleQueued() {
    while (!lost) {
      xcb_generic_event_t* event = xcb_poll_for_queued_event(xcb);
      if (event == nullptr) break;
      Handle(event);
    }
  }

  void CheckConnection();

  void Click(unsigned button) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }

  // Turns whole notches of a wheel delta; a part-notch waits for the rest of its notch,
  // unless the wheel turns back first.
  void Turn(int& rest, std::int32_t delta, unsigned positiveButton, unsigned negativeButton) {
    const int clamped = ClampToInt16(delta);
    if ((rest > 0 && clamped < 0) || (rest < 0 && clamped > 0)) rest = 0;
    rest += clamped;
    for (; rest >= WheelNotch; rest -= WheelNotch) Click(positiveButton);
    for (; rest <= -WheelNotch; rest += WheelNotch) Click(negativeButton);
  }

  // A device property of 8-bit or 32-bit items, or nothing when the device lacks it.
  std::vector<long> DeviceProperty(int deviceId, Atom property, Atom type, int format) {
    std::vector<long> values;
    if (property == 0) return values;
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(display, deviceId, property, 0, 16, False, type, &actualType, &actualFormat, &count,
                      &after, &data) == Success &&
        actualType == type && actualFormat == format) {
      for (unsigned long i = 0; i < count; ++i) {
        if (format == 8) values.push_back(data[i]);
        else values.push_back(reinterpret_cast<const std::int32_t*>(data)[i]);
      }
    }
    if (data != nullptr) XFree(data);
    return values;
  }

  // How this computer accelerates its own mouse: the pointer library's settings of the
  // first mouse attached to the pointer (a touchpad only where no mouse has them), else
  // the server's pointer control. Faked devices are not asked.
  input::PointerAccelSettings ReadPointerSettings() {
    using Profile = input::PointerAccelSettings::Profile;
    input::PointerAccelSettings settings;
    const Atom speedAtom = XInternAtom(display, "libinput Accel Speed", True);
    if (speedAtom != 0) {
      const Atom profileAtom = XInternAtom(display, "libinput Accel Profile Enabled", True);
      const Atom tappingAtom = XInternAtom(display, "libinput Tapping Enabled", True);
      const Atom floatAtom = XInternAtom(display, "FLOAT", True);
      int master = 0;
      if (!XIGetClientPointer(display, 0, &master)) master = 0;
      bool found = false, foundTouchpad = false;
      int count = 0;
      XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
      for (int i = 0; i < count && !(found && !foundTouchpad); ++i) {
        const XIDeviceInfo& device = devices[i];
        if (device.use != XISlavePointer || !device.enabled) continue;
        if (master != 0 && device.attachment != master) continue;
        if (std::strstr(device.name, "XTEST") != nullptr) continue;
        const std::vector<long> speed = DeviceProperty(device.deviceid, speedAtom, floatAtom, 32);
        if (speed.size() != 1) continue;
        const bool touchpad = !DeviceProperty(device.deviceid, tappingAtom, XA_INTEGER, 8).empty();
        if (found && touchpad) continue;
        const std::vector<long> profiles = DeviceProperty(device.deviceid, profileAtom, XA_INTEGER, 8);
        float value = 0;
        const auto bits = static_cast<std::int32_t>(speed[0]);
        std::memcpy(&value, &bits, sizeof value);
        settings.speed = value;
        // Adaptive, flat[, custom]: a custom curve's points are not followed; it moves 1:1.
        if (profiles.size() >= 2 && profiles[1] != 0 && profiles[0] == 0)
          settings.profile = Profile::Flat;
        else if (profiles.size() >= 2 && profiles[0] == 0)
          settings.profile = Profile::Off;
        else
          settings.profile = Profile::Adaptive;
        found = true;
        foundTouchpad = touchpad;
      }
      if (devices != nullptr) XIFreeDeviceInfo(devices);
      if (found) return settings;
    }
    int numerator = 1, denominator = 1, threshold = 0;
    XGetPointerControl(display, &numerator, &denominator, &threshold);
    settings.profile = Profile::XControl;
    settings.numerator = numerator;
    settings.denominator = denominator;
    settings.threshold = threshold;
    return settings;
  }

  // A peer's relative move, accelerated as this computer's own mouse would be. The settings
  // are read on the first move and again once they are a few seconds old; the moves between
  // cost no round trip.
  void MoveBy(std::int32_t dx, std::int32_t dy) {
    const auto now = std::chrono::steady_clock::now();
    if (!pointerSettingsKnown || now - pointerSettingsRead > PointerSettingsLifetime) {
      acceleration.SetSettings(ReadPointerSettings());
      pointerSettingsRead = now;
      pointerSettingsKnown = true;
    }
    const double ms = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
    const input::PixelMove move = acceleration.Move(dx, dy, ms);
    if (move.dx != 0 || move.dy != 0) {
      XTestFakeRelativeMotionEvent(display, ClampToInt16(move.dx), ClampToInt16(move.dy), CurrentTime);
      Injected(ClampToInt16(move.dx), ClampToInt16(move.dy));
      InjectedMove();
    }
  }

  // 0..65535 across the virtual desktop to a pixel, rounded to the nearest: 0 is the
  // first pixel, 65535 the last.
  void MoveTo(std::int32_t dx, std::int32_t dy) {
    Window rootOut = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, root, &rootOut, &x, &y, &width, &height, &border, &depth)) return;
    const auto pixel = [](std::int32_t value, unsigned size) {
      const long long v = std::clamp<long long>(value, 0, 65535);
      return static_cast<int>((v * (std::max(size, 1u) - 1) + 32767) / 65535);
    };
    XTestFakeMotionEvent(display, screen, pixel(dx, width), pixel(dy, height), CurrentTime);
    estimate.valid = false;
    InjectedMove();
  }
};

namespace {
// Xlib's own answer to a broken connection is to end the process on the spot. Returning
// instead leaves the connection marked broken, so every later call on it does nothing,
// and the program ends in order (settings saved, the peer told).
void ConnectionBroke(Display*, void* context) {
  auto* connection = static_cast<X11Input::Connection*>(context);
  if (connection->lost) return;
  connection->lost = true;
  if (connection->onLost) connection->onLost();
}
}  // namespace

// XCB reading events finds a broken connection before Xlib does.
void X11Input::Connection::CheckConnection() {
  if (!lost && xcb_connection_has_error(xcb) != 0) ConnectionBroke(display, this);
}

bool CanOpenDisplay(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

X11Input::X11Input(const std::string& displayName) : x_(std::make_unique<Connection>()) {
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return;
  x_->display = display;
  // Before anything is read: from here on XCB keeps the events.
  XSetEventQueueOwner(display, XCBOwnsEventQueue);
  x_->xcb = XGetXCBConnection(display);
  x_->wire = std::make_unique<XlibWire>(display);
  XSetIOErrorExitHandler(display, ConnectionBroke, x_.get());
  x_->screen = DefaultScreen(display);
  x_->root = RootWindow(display, x_->screen);
  XDisplayKeycodes(display, &x_->minKeycode, &x_->maxKeycode);

  int event = 0, error = 0, major = 0, minor = 0;
  x_->xtest = XTestQueryExtension(display, &event, &error, &major, &minor) == True;
  int opcode = 0;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
    major = 2;
    minor = 2;
    if (XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2)))
      x_->xiOpcode = opcode;
  }
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) x_->xkbEventBase = event;
  if (InjectionGuard* guard = InjectionGuard::Current()) guard->TellDisplay(DisplayString(display));
}

X11Input::~X11Input() {
  if (x_->display == nullptr || x_->lost) return;
  StopCapture();
  // Nothing a peer pressed stays down after we are gone, and no spare key keeps a character.
  for (unsigned keycode = 0; keycode < x_->injectedDown.size(); ++keycode)
    if (x_->injectedDown[keycode]) XTestFakeKeyEvent(x_->display, keycode, False, CurrentTime);
  for (unsigned button = 1; button < 16; ++button)
    if (((x_->buttonsDown >> button) & 1) != 0) XTestFakeButtonEvent(x_->display, button, False, CurrentTime);
  x_->RestoreSpareKeys(true);
  XSync(x_->display, False);
  x_->injectedDown.reset();
  x_->buttonsDown = 0;
  x_->TellGuard();
  if (x_->keymap != nullptr) XkbFreeKeyboard(x_->keymap, 0, True);
  XCloseDisplay(x_->display);
}

bool X11Input::Connected() const { return x_->display != nullptr; }

void X11Input::SetConnectionLostHandler(std::function<void()> handler) { x_->onLost = std::move(handler); }

int X11Input::Fd() const { return x_->display != nullptr ? ConnectionNumber(x_->display) : -1; }

void X11Input::Dispatch() {
  if (x_->display == nullptr || x_->lost) return;
  // One read of what arrived; then only what that read queued (and what the handlers'
  // own round trips queue meanwhile), without reading the socket again until it is
  // readable again.
  x_->EndInjectionQuiet();
  if (xcb_generic_event_t* event = xcb_poll_for_event(x_->xcb)) x_->Handle(event);
  x_->HandleQueued();
  x_->CheckConnection();
  if (!x_->lost) x_->TellPointerMoved();
}

void X11Input::DispatchQueued() {
  if (x_->display == nullptr || x_->lost) return;
  x_->EndInjectionQuiet();
  x_->RestoreSpareKeys(false);
  x_->HandleQueued();
  x_->CheckConnection();
  if (!x_->lost) x_->TellPointerMoved();
}

bool X11Input::PointerPosition(int& x, int& y) {
  if (x_->display == nullptr) return false;
  if (x_->EstimatedPointer(x, y)) return true;
  return x_->ReadPointer(x, y);
}

void X11Input::SetPointerPosition(int x, int y) {
  if (x_->display == nullptr) return;
  x_->estimate.valid = false;
  XWarpPointer(x_->display, 0, x_->root, 0, 0, 0, 0, x, y);
  XFlush(x_->display);
}

std::vector<bool> X11Input::KeysDown(const std::vector<std::uint8_t>& virtualKeys) {
  std::vector<bool> down(virtualKeys.size(), false);
  if (x_->display == nullptr) return down;
  char keys[32] = {};
  XQueryKeymap(x_->display, keys);
  for (std::size_t i = 0; i < virtualKeys.size(); ++i)
    for (unsigned keycode : input::KeycodesOfVirtualKey(virtualKeys[i], x_->Layout()))
      if (Connection::Down(keys, keycode)) down[i] = true;
  return down;
}

void X11Input::InjectKey(const wire::KeyRecord& key) {
  if (x_->display == nullptr || !x_->xtest) return;
  unsigned keycode = input::KeycodeOfKeyRecord(
      key.VirtualKey, {key.ScanCode, (key.KeyFlags & wire::KeyEventExtendedKey) != 0}, x_->Layout());
  if (keycode < static_cast<unsigned>(x_->minKeycode) || keycode > static_cast<unsigned>(x_->maxKeycode))
    return;
  const bool press = (key.KeyFlags & wire::KeyEventKeyUp) == 0;
  // A peer's keyboard repeats a held key by sending it again; X repeats a held key
  // itself, so a press of a key that is still down is left out.
  if (press && x_->injectedDown[keycode] && x_->KeyIsDown(keycode)) return;
  // A release of a key no record pressed (a switch of focus lets go of the user's own
  // modifiers) lets go of the key of its code that is down: the right Alt key where AltGr
  // sits on another.
  if (!press && !x_->injectedDown[keycode]) {
    char keys[32] = {};
    XQueryKeymap(x_->display, keys);
    if (!Connection::Down(keys, keycode))
      for (unsigned other : input::KeycodesOfVirtualKey(key.VirtualKey, x_->Layout()))
        if (Connection::Down(keys, other)) {
          keycode = other;
          break;
        }
  }
  if (press) {
    x_->injectedDown[keycode] = true;
    x_->TellGuard();
  }
  XTestFakeKeyEvent(x_->display, keycode, press ? True : False, CurrentTime);
  XFlush(x_->display);
  if (!press) {
    x_->injectedDown[keycode] = false;
    x_->TellGuard();
  }
}

void X11Input::InjectCharacter(char32_t character) {
  if (x_->display == nullptr || !x_->xtest || !wire::IsTypableCharacter(character)) return;
  // The layout may name the character by its old keysym (EuroSign) or by its code point.
  const KeySym named = xkb_utf32_to_keysym(character);
  if (named == NoSymbol) return;
  std::vector<KeySym> keysyms{named};
  if (const KeySym byCodePoint = 0x01000000 | character; byCodePoint != named && character > 0xFF)
    keysyms.push_back(byCodePoint);
  if (!x_->TypeOnLayout(keysyms)) x_->TypeOnSpareKey(named);
  XFlush(x_->display);
}

void X11Input::InjectMouse(const wire::MouseRecord& mouse) {
  if (x_->display == nullptr || !x_->xtest) return;
  Display* display = x_->display;
  const std::uint32_t flags = mouse.MouseFlags;
  if ((flags & wire::MouseEventMove) != 0) {
    if ((flags & wire::MouseEventAbsolute) != 0)
      x_->MoveTo(mouse.DX, mouse.DY);
    else
      x_->MoveBy(mouse.DX, mouse.DY);
  }
  const struct {
    std::uint32_t flag;
    unsigned button;
    bool press;
  } buttons[] = {
      {wire::MouseEventLeftDown, 1, true},    {wire::MouseEventLeftUp, 1, false},
      {wire::MouseEventRightDown, 3, true},   {wire::MouseEventRightUp, 3, false},
      {wire::MouseEventMiddleDown, 2, true},  {wire::MouseEventMiddleUp, 2, false},
  };
  // The buttons the record presses and lets go of, for the guardian.
  std::uint16_t pressed = 0, released = 0;
  for (const auto& b : buttons)
    if ((flags & b.flag) != 0) (b.press ? pressed : released) |= static_cast<std::uint16_t>(1u << b.button);
  // MouseData names the X buttons as bits: 1 the first (X button 8), 2 the second (9).
  std::uint16_t xButtons = 0;
  if ((mouse.MouseData & wire::MouseXButton1) != 0) xButtons |= 1u << 8;
  if ((mouse.MouseData & wire::MouseXButton2) != 0) xButtons |= 1u << 9;
  if ((flags & wire::MouseEventXDown) != 0) pressed |= xButtons;
  if ((flags & wire::MouseEventXUp) != 0) released |= xButtons;
  if ((pressed & ~x_->buttonsDown) != 0) {
    x_->buttonsDown |= pressed;
    x_->TellGuard();
  }
  for (const auto& b : buttons)
    if ((flags & b.flag) != 0) XTestFakeButtonEvent(display, b.button, b.press ? True : False, CurrentTime);
  for (const auto& [flag, press] : {std::pair{wire::MouseEventXDown, True}, std::pair{wire::MouseEventXUp, False}}) {
    if ((flags & flag) == 0) continue;
    if ((mouse.MouseData & wire::MouseXButton1) != 0) XTestFakeButtonEvent(display, 8, press, CurrentTime);
    if ((mouse.MouseData & wire::MouseXButton2) != 0) XTestFakeButtonEvent(display, 9, press, CurrentTime);
  }
  if ((flags & wire::MouseEventWheel) != 0) x_->Turn(x_->wheelRest, mouse.MouseData, 4, 5);
  if ((flags & wire::MouseEventHWheel) != 0) x_->Turn(x_->hwheelRest, mouse.MouseData, 7, 6);
  XFlush(display);
  if ((released & x_->buttonsDown) != 0) {
    x_->buttonsDown &= static_cast<std::uint16_t>(~released);
    x_->TellGuard();
  }
}

bool X11Input::StartCapture(std::function<void(const RawInput&)> onInput) {
  if (x_->display == nullptr || x_->xiOpcode < 0) return false;
  x_->onInput = std::move(onInput);
  x_->injectionQuiet.on = false;
  x_->pointers.clear();
  x_->ReadKeyboardState();
  x_->SelectEvents(true);
  x_->capturing = true;
  x_->estimate = {};
  return true;
}

void X11Input::StopCapture() {
  if (x_->display == nullptr || !x_->capturing) return;
  x_->capturing = false;
  x_->estimate = {};
  x_->SelectEvents(false);
}

bool X11Input::KeyRepeat(int& delayMs, int& intervalMs) {
  if (x_->display == nullptr) return false;
  XKeyboardState keyboard{};
  XGetKeyboardControl(x_->display, &keyboard);
  if (keyboard.global_auto_repeat == AutoRepeatModeOff) return false;
  unsigned delay = 0;
  unsigned interval = 0;
  if (!XkbGetAutoRepeatRate(x_->display, XkbUseCoreKbd, &delay, &interval) || interval == 0) return false;
  delayMs = static_cast<int>(delay);
  intervalMs = static_cast<int>(interval);
  return true;
}

void X11Input::WatchPointer(std::function<void()> onMoved) {
  if (x_->display == nullptr || x_->xiOpcode < 0) return;
  const bool was = static_cast<bool>(x_->onPointerMoved);
  const bool quiet = x_->injectionQuiet.on;
  x_->onPointerMoved = std::move(onMoved);
  x_->estimate = {};
  if (!x_->onPointerMoved) x_->injectionQuiet.on = false;
  if (x_->onPointerMoved && x_->xtestPointer < 0) x_->FindPointerDevices();
  if (!x_->capturing && (was != static_cast<bool>(x_->onPointerMoved) || quiet != x_->injectionQuiet.on))
    x_->SelectEvents(false);
}

}  // namespace tandrel::platform::linux_desktop
