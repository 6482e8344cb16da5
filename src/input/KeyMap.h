// The names of keys: where a key sits (its set-1 scan code, which is what a key record
// carries), which X keycode that is, and the virtual-key code a Windows keyboard driver
// gives it. Pure tables; keysyms are plain numbers here, as X defines them.
//
// X keycodes are evdev codes plus 8: every X server today builds its keymap on the evdev
// keycodes. Set-1 make codes equal the evdev codes for the main block; the keys a PC
// keyboard sends with an E0 prefix have their own rows.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tandrel::input {

// Virtual-key codes of the keys the tables name (a Windows peer's numbering).
inline constexpr std::uint8_t VkCancel = 0x03, VkBack = 0x08, VkTab = 0x09, VkClear = 0x0C,
                              VkReturn = 0x0D, VkShift = 0x10, VkControl = 0x11, VkMenu = 0x12,
                              VkPause = 0x13, VkCapital = 0x14, VkEscape = 0x1B, VkSpace = 0x20,
                              VkPrior = 0x21, VkNext = 0x22, VkEnd = 0x23, VkHome = 0x24,
                              VkLeft = 0x25, VkUp = 0x26, VkRight = 0x27, VkDown = 0x28,
                              VkSelect = 0x29, VkExecute = 0x2B, VkSnapshot = 0x2C,
                              VkInsert = 0x2D, VkDelete = 0x2E, VkHelp = 0x2F, VkLWin = 0x5B,
                              VkRWin = 0x5C, VkApps = 0x5D, VkSleep = 0x5F, VkNumpad0 = 0x60,
                              VkMultiply = 0x6A, VkAdd = 0x6B, VkSeparator = 0x6C,
                              VkSubtract = 0x6D, VkDecimal = 0x6E, VkDivide = 0x6F, VkF1 = 0x70,
                              VkF13 = 0x7C, VkF24 = 0x87, VkNumLock = 0x90, VkScroll = 0x91,
                              VkLShift = 0xA0, VkRShift = 0xA1, VkLControl = 0xA2,
                              VkRControl = 0xA3, VkLMenu = 0xA4, VkRMenu = 0xA5,
                              VkBrowserBack = 0xA6, VkBrowserForward = 0xA7,
                              VkBrowserRefresh = 0xA8, VkBrowserStop = 0xA9,
                              VkBrowserSearch = 0xAA, VkBrowserFavorites = 0xAB,
                              VkBrowserHome = 0xAC, VkVolumeMute = 0xAD, VkVolumeDown = 0xAE,
                              VkVolumeUp = 0xAF, VkMediaNextTrack = 0xB0,
                              VkMediaPrevTrack = 0xB1, VkMediaStop = 0xB2,
                              VkMediaPlayPause = 0xB3, VkLaunchMail = 0xB4,
                              VkLaunchMediaSelect = 0xB5, VkLaunchApp1 = 0xB6,
                              VkLaunchApp2 = 0xB7, VkOem1 = 0xBA, VkOemPlus = 0xBB,
                              VkOemComma = 0xBC, VkOemMinus = 0xBD, VkOemPeriod = 0xBE,
                              VkOem2 = 0xBF, VkOem3 = 0xC0, VkOem4 = 0xDB, VkOem5 = 0xDC,
                              VkOem6 = 0xDD, VkOem7 = 0xDE, VkOem102 = 0xE2,
                              VkPacket = 0xE7;

// The keysym of AltGr, the key that picks a layout's third level.
inline constexpr std::uint32_t KeysymIsoLevel3Shift = 0xfe03;

// A key's position: its set-1 make code and whether it is sent with the E0 prefix.
struct ScanCode {
  std::uint8_t code = 0;  // 0: the key has no set-1 code
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};

// The scan code of the key with this X keycode; {0, false} for a key without one.
// Pause answers {0x1D, false}: its E1 1D 45 sequence leaves 0x1D as the make code, as a
// Windows peer reports it; its virtual-key code tells it from Left Ctrl.
ScanCode ScanCodeOfKeycode(unsigned keycode);

// The position a captured key is sent as: its own, except that AltGr (ISO_Level3_Shift) is
// the right Alt key wherever the layout puts it (on a key of its own, 92, it has none).
ScanCode ScanCodeOfKey(unsigned keycode, std::uint32_t keysym);

// The virtual-key code of a keysym as the active layout gives it to a key; 0 for a keysym
// without one. Modifiers answer the generic VkShift, VkControl and VkMenu, as a Windows
// keyboard driver reports them, but AltGr answers VkRMenu, the right Alt it stands for; the
// keypad answers by its keysym, so VkNumpad0.. with Num Lock on and VkHome.. with it off.
std::uint8_t VirtualKeyOfKeysym(std::uint32_t keysym);

// What a captured key carries as its virtual-key code: by the keysym the active layout
// gives it, or, where the keysym has none (letters of other scripts, punctuation of other
// layouts), the code a US layout gives its position.
std::uint8_t VirtualKeyOfKey(unsigned keycode, std::uint32_t keysym);

// Which key gives a keysym in the active layout: an X keycode, 0 for none. Where several
// give it, a key of the keyboard (one with a scan code) before one without.
using KeycodeOfKeysym = std::function<unsigned(std::uint32_t keysym)>;

// The keys a virtual-key code names, best first; both sides for the generic modifier
// codes, AltGr and the right Alt key for VkRMenu. Letters go by the layout (a 'Z' is where the layout has its z); every other
// code by its position on a US keyboard, so modifiers, digits and punctuation land on
// the same keys whatever the layout; the layout is asked only for codes no position has.
std::vector<unsigned> KeycodesOfVirtualKey(std::uint8_t virtualKey, const KeycodeOfKeysym& layout);

// The X keycode of the key a key record names: Pause by its virtual-key code, every other
// key by its scan code and E0 flag, and by the virtual-key code where the scan code is 0
// or names no key (as the E0 2A a Windows peer sends around some keys, with code 0xFF);
// 0 when nothing names a key. A right Alt sent as VkRMenu is AltGr (as a Tandrel sends
// AltGr): the key that carries AltGr here, the right Alt key where none does. A typed
// character (VkPacket) names no key.
unsigned KeycodeOfKeyRecord(std::uint8_t virtualKey, ScanCode scan, const KeycodeOfKeysym& layout);

}  // namespace tandrel::input
