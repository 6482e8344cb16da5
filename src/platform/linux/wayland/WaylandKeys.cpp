// Keys between evdev codes and the records' scan codes and virtual-key codes, and the xkb
// keyboard maps the compositor's devices come with.
#include "platform/linux/wayland/WaylandKeys.h"

#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tandrel::platform::wayland {
namespace {

bool IsKeypadKeysym(xkb_keysym_t keysym) { return keysym >= XKB_KEY_KP_Space && keysym <= XKB_KEY_KP_Equal; }

// The keysym of `keycode` at `level` of `layout`; 0 for none (a key with several keysyms
// at one level answers none too, as X does for such a level).
xkb_keysym_t KeysymAt(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_layout_index_t layout, xkb_level_index_t level) {
  const xkb_keysym_t* syms = nullptr;
  const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &syms);
  return count == 1 ? syms[0] : XKB_KEY_NoSymbol;
}

}  // namespace

WaylandKeymap::WaylandKeymap(xkb_context* context, xkb_keymap* keymap)
    : context_(context), keymap_(keymap), state_(xkb_state_new(keymap)) {}

WaylandKeymap::~WaylandKeymap() {
  if (state_ != nullptr) xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  xkb_context_unref(context_);
}

std::unique_ptr<WaylandKeymap> WaylandKeymap::FromText(const std::string& text, std::string& error) {
  if (text.empty()) {
    error = "the keyboard map is empty";
    return nullptr;
  }
  if (text.size() > KeymapSizeMax) {
    error = "the keyboard map is larger than " + std::to_string(KeymapSizeMax) + " bytes";
    return nullptr;
  }
  // A whole map needs no files of this computer: the compositor's text may not name any.
  xkb_context* context = xkb_context_new(static_cast<xkb_context_flags>(
      XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (context == nullptr) {
    error = "no keyboard map context";
    return nullptr;
  }
  xkb_context_set_log_verbosity(context, 0);
  xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
  // The text may end in the NUL the compositor wrote after it.
  const std::size_t length = strnlen(text.data(), text.size());
  xkb_keymap* keymap =
      xkb_keymap_new_from_buffer(context, text.data(), length, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    xkb_context_unref(context);
    error = "the keyboard map does not compile";
    return nullptr;
  }
  std::unique_ptr<WaylandKeymap> made(new WaylandKeymap(context, keymap));
  if (made->state_ == nullptr) {
    error = "no state for the keyboard map";
    return nullptr;
  }
  return made;
}

std::unique_ptr<WaylandKeymap> WaylandKeymap::FromFd(int fd, std::size_t size, std::string& error) {
  if (fd < 0) {
    error = "no keyboard map was given";
    return nullptr;
  }
  if (size == 0 || size > KeymapSizeMax) {
    error = size == 0 ? "the keyboard map is empty"
                      : "the keyboard map is larger than " + std::to_string(KeymapSizeMax) + " bytes";
    return nullptr;
  }
  // Read rather than mapped: a file shorter than it claims (or cut short while it is read)
  // gives a short read here, where a mapping would end the program with SIGBUS.
  std::string text(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, text.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? std::string("the keyboard map cannot be read: ") + std::strerror(errno)
                      : "the keyboard map is shorter than its stated size";
      return nullptr;
    }
    done += static_cast<std::size_t>(got);
  }
  return FromText(text, error);
}

std::unique_ptr<WaylandKeymap> WaylandKeymap::PlainUs() {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (context == nullptr) return nullptr;
  xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    xkb_context_unref(context);
    return nullptr;
  }
  std::unique_ptr<WaylandKeymap> made(new WaylandKeymap(context, keymap));
  return made->state_ != nullptr ? std::move(made) : nullptr;
}

void WaylandKeymap::SetModifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                                 std::uint32_t group) {
  // Bits the map has no modifier for, and a group it lacks, are xkbcommon's to wrap.
  xkb_state_update_mask(state_, depressed, latched, locked, 0, 0, group);
}

void WaylandKeymap::UpdateKey(unsigned evdev, bool pressed) {
  xkb_state_update_key(state_, evdev + XkbKeycodeOffset, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
}

void WaylandKeymap::ResetState() {
  xkb_state* fresh = xkb_state_new(keymap_);
  if (fresh == nullptr) return;
  xkb_state_unref(state_);
  state_ = fresh;
}

std::uint32_t WaylandKeymap::KeysymOfKey(unsigned evdev) const {
  const xkb_keycode_t keycode = evdev + XkbKeycodeOffset;
  if (keycode < xkb_keymap_min_keycode(keymap_) || keycode > xkb_keymap_max_keycode(keymap_)) return 0;
  xkb_layout_index_t layout = xkb_state_key_get_layout(state_, keycode);
  if (layout == XKB_LAYOUT_INVALID) layout = 0;
  xkb_keysym_t keysym = KeysymAt(keymap_, keycode, layout, 0);
  if (keysym == XKB_KEY_NoSymbol && layout != 0) {
    layout = 0;
    keysym = KeysymAt(keymap_, keycode, 0, 0);
  }
  // The keypad answers with digits while Num Lock is on and Shift is not held.
  if (IsKeypadKeysym(keysym) && xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_NUM, XKB_STATE_MODS_EFFECTIVE) > 0 &&
      xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) <= 0) {
    if (const xkb_keysym_t withNumLock = KeysymAt(keymap_, keycode, layout, 1); withNumLock != XKB_KEY_NoSymbol)
      keysym = withNumLock;
  }
  return keysym;
}

char32_t WaylandKeymap::CharacterOfKey(unsigned evdev) const {
  const char32_t character = xkb_state_key_get_utf32(state_, evdev + XkbKeycodeOffset);
  return wire::IsTypableCharacter(character) ? character : 0;
}

unsigned WaylandKeymap::KeyOfKeysym(std::uint32_t keysym) const {
  if (keysym == XKB_KEY_NoSymbol) return 0;
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
  unsigned withoutPosition = 0;
  for (const bool activeLayout : {true, false}) {
    for (xkb_keycode_t keycode = std::max<xkb_keycode_t>(min, XkbKeycodeOffset); keycode <= max; ++keycode) {
      xkb_layout_index_t layout = 0;
      if (activeLayout) {
        layout = xkb_state_key_get_layout(state_, keycode);
        if (layout == XKB_LAYOUT_INVALID) continue;
      }
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, keycode, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        if (KeysymAt(keymap_, keycode, layout, level) != keysym) continue;
        if (input::ScanCodeOfKeycode(keycode).code != 0) return keycode - XkbKeycodeOffset;
        if (withoutPosition == 0) withoutPosition = keycode - XkbKeycodeOffset;
      }
    }
  }
  return withoutPosition;
}

input::KeycodeOfKeysym WaylandKeymap::Layout() const {
  return [this](std::uint32_t keysym) {
    const unsigned evdev = KeyOfKeysym(keysym);
    return evdev != 0 ? evdev + XkbKeycodeOffset : 0;
  };
}

std::optional<WaylandKeymap::Typing> WaylandKeymap::TypingOf(char32_t character,
                                                             const std::vector<unsigned>& held) const {
  if (!wire::IsTypableCharacter(character)) return std::nullopt;
  const xkb_keysym_t named = xkb_utf32_to_keysym(character);
  if (named == XKB_KEY_NoSymbol) return std::nullopt;
  // The map may name the character by its old keysym (EuroSign) or by its code point.
  const std::array<xkb_keysym_t, 2> wanted{named, 0x01000000u | character};
  const unsigned shift = KeyOfKeysym(XKB_KEY_Shift_L), level3 = KeyOfKeysym(XKB_KEY_ISO_Level3_Shift);
  std::vector<std::vector<unsigned>> choices{{}};
  if (shift != 0) choices.push_back({shift});
  if (level3 != 0) choices.push_back({level3});
  if (shift != 0 && level3 != 0) choices.push_back({shift, level3});

  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_), max = xkb_keymap_max_keycode(keymap_);
  for (xkb_keycode_t keycode = std::max<xkb_keycode_t>(min, XkbKeycodeOffset); keycode <= max; ++keycode) {
    // Keys without a position stay out: no keyboard has them.
    if (input::ScanCodeOfKeycode(keycode).code == 0) continue;
    xkb_layout_index_t layout = xkb_state_key_get_layout(state_, keycode);
    if (layout == XKB_LAYOUT_INVALID) continue;
    bool has = false;
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, keycode, layout);
    for (xkb_level_index_t level = 0; level < levels && !has; ++level) {
      const xkb_keysym_t keysym = KeysymAt(keymap_, keycode, layout, level);
      has = std::find(wanted.begin(), wanted.end(), keysym) != wanted.end();
    }
    if (!has) continue;
    // Which modifiers reach that level, tried on a copy of the state with the held keys:
    // what is held already (Caps Lock, a Shift) counts as it would.
    for (const std::vector<unsigned>& modifiers : choices) {
      xkb_state* trial = xkb_state_new(keymap_);
      if (trial == nullptr) return std::nullopt;
      const xkb_layout_index_t group =
          static_cast<xkb_layout_index_t>(xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
      xkb_state_update_mask(trial, 0, 0, xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED), 0, 0, group);
      for (unsigned key : held) xkb_state_update_key(trial, key + XkbKeycodeOffset, XKB_KEY_DOWN);
      for (unsigned key : modifiers) xkb_state_update_key(trial, key + XkbKeycodeOffset, XKB_KEY_DOWN);
      const xkb_keysym_t typed = xkb_state_key_get_one_sym(trial, keycode);
      xkb_state_unref(trial);
      if (std::find(wanted.begin(), wanted.end(), typed) == wanted.end()) continue;
      Typing typing{keycode - XkbKeycodeOffset, {}};
      for (unsigned key : modifiers)
        if (std::find(held.begin(), held.end(), key) == held.end()) typing.modifiers.push_back(key);
      return typing;
    }
  }
  return std::nullopt;
}

input::ScanCode ScanCodeOfEvdev(unsigned evdev, std::uint32_t keysym) {
  if (evdev > 0xFFFF) return {};
  return input::ScanCodeOfKey(evdev + XkbKeycodeOffset, keysym);
}

std::uint8_t VirtualKeyOfEvdev(unsigned evdev, std::uint32_t keysym) {
  if (evdev > 0xFFFF) return 0;
  return input::VirtualKeyOfKey(evdev + XkbKeycodeOffset, keysym);
}

unsigned EvdevOfKeyRecord(const wire::KeyRecord& key, const WaylandKeymap& keymap) {
  const unsigned keycode = input::KeycodeOfKeyRecord(
      key.VirtualKey, {key.ScanCode, (key.KeyFlags & wire::KeyEventExtendedKey) != 0}, keymap.Layout());
  return keycode > XkbKeycodeOffset ? keycode - XkbKeycodeOffset : 0;
}

std::vector<unsigned> EvdevsOfVirtualKey(std::uint8_t virtualKey, const WaylandKeymap& keymap) {
  std::vector<unsigned> keys;
  for (unsigned keycode : input::KeycodesOfVirtualKey(virtualKey, keymap.Layout()))
    if (keycode > XkbKeycodeOffset) keys.push_back(keycode - XkbKeycodeOffset);
  return keys;
}

}  // namespace tandrel::platform::wayland
