// Key positions, scan codes and virtual-key codes: the tables behind KeyMap.h.
#include "input/KeyMap.h"

#include <algorithm>
#include <initializer_list>
#include <span>

namespace tandrel::input {
namespace {

// Translates between X keycodes, set-1 scan codes, virtual-key codes and keysyms by searching
// constant tables; no state is kept between calls. For a captured key, ScanCodeOfKey gives the
// position and VirtualKeyOfKey the code. For a received record, KeycodeOfKeyRecord goes the other
// way, by scan code first and through KeycodesOfVirtualKey when that names no key. The active
// layout comes in only through the callback that finds a keycode for a keysym. Pause and AltGr are
// settled ahead of the general searches, since their scan codes are also those of Left Ctrl and
// the right Alt key.
constexpr unsigned EvdevToX = 8;
constexpr unsigned EvdevPause = 119;
constexpr unsigned EvdevRightAlt = 100;
// Must stay equal to the row of evdev 100 in Positions: AltGr is sent as this position and
// recognised by it on the way back.
constexpr ScanCode RightAltScan{0x38, true};

// One key of a PC keyboard: its evdev code, its set-1 scan code, and the virtual-key code
// a Windows peer reports for it on a US layout (the keypad with Num Lock on), with the
// sided code of a modifier beside the generic one.
struct KeyPosition {
  // A byte is enough: the highest evdev code in the tables is 226, which is X keycode 234.
  std::uint8_t evdev;
  std::uint8_t scan;
  bool extended;
  std::uint8_t virtualKey;
  // 0 for a key without sides. A search for code 0 would therefore match most rows, which is why
  // KeycodesOfVirtualKey turns 0 away first.
  std::uint8_t sidedKey = 0;
};

constexpr bool E0 = true;
constexpr bool Plain = false;

// Searches by code return rows in this order, so the order is part of the answer: VkReturn gives
// the main Enter (28) before the keypad's (96), and VkControl the left key before the right. Code
// 0 marks a key that has a position but no virtual-key code. Left Ctrl and Pause are the only two
// rows with the same scan code and E0 flag.
constexpr KeyPosition Positions[] = {
    {1, 0x01, Plain, VkEscape},
    {2, 0x02, Plain, '1'}, {3, 0x03, Plain, '2'}, {4, 0x04, Plain, '3'}, {5, 0x05, Plain, '4'},
    {6, 0x06, Plain, '5'}, {7, 0x07, Plain, '6'}, {8, 0x08, Plain, '7'}, {9, 0x09, Plain, '8'},
    {10, 0x0A, Plain, '9'}, {11, 0x0B, Plain, '0'},
    {12, 0x0C, Plain, VkOemMinus}, {13, 0x0D, Plain, VkOemPlus}, {14, 0x0E, Plain, VkBack},
    {15, 0x0F, Plain, VkTab},
    {16, 0x10, Plain, 'Q'}, {17, 0x11, Plain, 'W'}, {18, 0x12, Plain, 'E'}, {19, 0x13, Plain, 'R'},
    {20, 0x14, Plain, 'T'}, {21, 0x15, Plain, 'Y'}, {22, 0x16, Plain, 'U'}, {23, 0x17, Plain, 'I'},
    {24, 0x18, Plain, 'O'}, {25, 0x19, Plain, 'P'},
    {26, 0x1A, Plain, VkOem4}, {27, 0x1B, Plain, VkOem6}, {28, 0x1C, Plain, VkReturn},
    {29, 0x1D, Plain, VkControl, VkLControl},
    {30, 0x1E, Plain, 'A'}, {31, 0x1F, Plain, 'S'}, {32, 0x20, Plain, 'D'}, {33, 0x21, Plain, 'F'},
    {34, 0x22, Plain, 'G'}, {35, 0x23, Plain, 'H'}, {36, 0x24, Plain, 'J'}, {37, 0x25, Plain, 'K'},
    {38, 0x26, Plain, 'L'},
    {39, 0x27, Plain, VkOem1}, {40, 0x28, Plain, VkOem7}, {41, 0x29, Plain, VkOem3},
    {42, 0x2A, Plain, VkShift, VkLShift}, {43, 0x2B, Plain, VkOem5},
    {44, 0x2C, Plain, 'Z'}, {45, 0x2D, Plain, 'X'}, {46, 0x2E, Plain, 'C'}, {47, 0x2F, Plain, 'V'},
    {48, 0x30, Plain, 'B'}, {49, 0x31, Plain, 'N'}, {50, 0x32, Plain, 'M'},
    {51, 0x33, Plain, VkOemComma}, {52, 0x34, Plain, VkOemPeriod}, {53, 0x35, Plain, VkOem2},
    {54, 0x36, Plain, VkShift, VkRShift}, {55, 0x37, Plain, VkMultiply},
    {56, 0x38, Plain, VkMenu, VkLMenu}, {57, 0x39, Plain, VkSpace}, {58, 0x3A, Plain, VkCapital},
    {59, 0x3B, Plain, VkF1}, {60, 0x3C, Plain, VkF1 + 1}, {61, 0x3D, Plain, VkF1 + 2},
    {62, 0x3E, Plain, VkF1 + 3}, {63, 0x3F, Plain, VkF1 + 4}, {64, 0x40, Plain, VkF1 + 5},
    {65, 0x41, Plain, VkF1 + 6}, {66, 0x42, Plain, VkF1 + 7}, {67, 0x43, Plain, VkF1 + 8},
    {68, 0x44, Plain, VkF1 + 9},
    {69, 0x45, Plain, VkNumLock}, {70, 0x46, Plain, VkScroll},
    {71, 0x47, Plain, VkNumpad0 + 7}, {72, 0x48, Plain, VkNumpad0 + 8}, {73, 0x49, Plain, VkNumpad0 + 9},
    {74, 0x4A, Plain, VkSubtract},
    {75, 0x4B, Plain, VkNumpad0 + 4}, {76, 0x4C, Plain, VkNumpad0 + 5}, {77, 0x4D, Plain, VkNumpad0 + 6},
    {78, 0x4E, Plain, VkAdd},
    {79, 0x4F, Plain, VkNumpad0 + 1}, {80, 0x50, Plain, VkNumpad0 + 2}, {81, 0x51, Plain, VkNumpad0 + 3},
    {82, 0x52, Plain, VkNumpad0}, {83, 0x53, Plain, VkDecimal},
    {86, 0x56, Plain, VkOem102}, {87, 0x57, Plain, VkF1 + 10}, {88, 0x58, Plain, VkF1 + 11},
    {117, 0x59, Plain, 0},  // keypad =
    {EvdevPause, 0x1D, Plain, VkPause},
    {183, 0x64, Plain, VkF13}, {184, 0x65, Plain, VkF13 + 1}, {185, 0x66, Plain, VkF13 + 2},
    {186, 0x67, Plain, VkF13 + 3}, {187, 0x68, Plain, VkF13 + 4}, {188, 0x69, Plain, VkF13 + 5},
    {189, 0x6A, Plain, VkF13 + 6}, {190, 0x6B, Plain, VkF13 + 7}, {191, 0x6C, Plain, VkF13 + 8},
    {192, 0x6D, Plain, VkF13 + 9}, {193, 0x6E, Plain, VkF13 + 10}, {194, 0x76, Plain, VkF24},
    // The keys sent with E0.
    {96, 0x1C, E0, VkReturn},  // keypad Enter
    {97, 0x1D, E0, VkControl, VkRControl},
    {98, 0x35, E0, VkDivide},
    {99, 0x37, E0, VkSnapshot},
    {100, 0x38, E0, VkMenu, VkRMenu},
    {102, 0x47, E0, VkHome}, {103, 0x48, E0, VkUp}, {104, 0x49, E0, VkPrior},
    {105, 0x4B, E0, VkLeft}, {106, 0x4D, E0, VkRight},
    {107, 0x4F, E0, VkEnd}, {108, 0x50, E0, VkDown}, {109, 0x51, E0, VkNext},
    {110, 0x52, E0, VkInsert}, {111, 0x53, E0, VkDelete},
    {125, 0x5B, E0, VkLWin}, {126, 0x5C, E0, VkRWin}, {127, 0x5D, E0, VkApps},
    {113, 0x20, E0, VkVolumeMute}, {114, 0x2E, E0, VkVolumeDown}, {115, 0x30, E0, VkVolumeUp},
    {163, 0x19, E0, VkMediaNextTrack}, {165, 0x10, E0, VkMediaPrevTrack},
    {166, 0x24, E0, VkMediaStop}, {164, 0x22, E0, VkMediaPlayPause},
    {155, 0x6C, E0, VkLaunchMail}, {226, 0x6D, E0, VkLaunchMediaSelect},
    {157, 0x6B, E0, VkLaunchApp1}, {140, 0x21, E0, VkLaunchApp2},
    {217, 0x65, E0, VkBrowserSearch}, {172, 0x32, E0, VkBrowserHome},
    {158, 0x6A, E0, VkBrowserBack}, {159, 0x69, E0, VkBrowserForward},
    {128, 0x68, E0, VkBrowserStop}, {173, 0x67, E0, VkBrowserRefresh},
    {156, 0x66, E0, VkBrowserFavorites},
    {116, 0x5E, E0, 0},  // power
    {142, 0x5F, E0, VkSleep},
    {143, 0x63, E0, 0},  // wake
};

// Second names of two keys: Alt+Print Screen sends 54 (SysRq), Ctrl+Pause sends E0 46
// (Break). Only ever read back, never sent.
constexpr KeyPosition Aliases[] = {
    {99, 0x54, Plain, VkSnapshot},
    {EvdevPause, 0x46, E0, VkCancel},
};

// Read in both directions: VirtualKeyOfKeysym takes the first row with the keysym, while KeysymsOf
// collects every row with the code.
struct KeysymName {
  std::uint32_t keysym;
  std::uint8_t virtualKey;
};

// Keysyms of a US layout and of the function, keypad and media keys. Where two keysyms
// share a code, the one of the main block comes first.
constexpr KeysymName Keysyms[] = {
    {0xff08, VkBack}, {0xff09, VkTab}, {0xff0b, VkClear}, {0xff0d, VkReturn},
    {0xff13, VkPause}, {0xff14, VkScroll}, {0xff15, VkSnapshot}, {0xff1b, VkEscape},
    {0xff50, VkHome}, {0xff51, VkLeft}, {0xff52, VkUp}, {0xff53, VkRight}, {0xff54, VkDown},
    {0xff55, VkPrior}, {0xff56, VkNext}, {0xff57, VkEnd}, {0xff60, VkSelect},
    {0xff61, VkSnapshot}, {0xff62, VkExecute}, {0xff63, VkInsert}, {0xff67, VkApps},
    {0xff6a, VkHelp}, {0xff6b, VkCancel}, {0xff7f, VkNumLock}, {0xffff, VkDelete},
    {0xffe1, VkShift}, {0xffe2, VkShift}, {0xffe3, VkControl}, {0xffe4, VkControl},
    {0xffe5, VkCapital}, {0xffe7, VkMenu}, {0xffe8, VkMenu}, {0xffe9, VkMenu}, {0xffea, VkMenu},
    {KeysymIsoLevel3Shift, VkRMenu},  // AltGr: the right Alt it stands for
    {0xffeb, VkLWin}, {0xffec, VkRWin},
    {0x0020, VkSpace}, {0x0027, VkOem7}, {0x002c, VkOemComma}, {0x002d, VkOemMinus},
    {0x002e, VkOemPeriod}, {0x002f, VkOem2}, {0x003b, VkOem1}, {0x003c, VkOem102},
    {0x003d, VkOemPlus}, {0x005b, VkOem4}, {0x005c, VkOem5}, {0x005d, VkOem6},
    {0x0060, VkOem3},
    {0xff8d, VkReturn}, {0xffaa, VkMultiply}, {0xffab, VkAdd}, {0xffac, VkSeparator},
    {0xffad, VkSubtract}, {0xffae, VkDecimal}, {0xffaf, VkDivide},
    {0xff95, VkHome}, {0xff96, VkLeft}, {0xff97, VkUp}, {0xff98, VkRight}, {0xff99, VkDown},
    {0xff9a, VkPrior}, {0xff9b, VkNext}, {0xff9c, VkEnd}, {0xff9d, VkClear},
    {0xff9e, VkInsert}, {0xff9f, VkDelete},
    {0x1008ff12, VkVolumeMute}, {0x1008ff11, VkVolumeDown}, {0x1008ff13, VkVolumeUp},
    {0x1008ff17, VkMediaNextTrack}, {0x1008ff16, VkMediaPrevTrack}, {0x1008ff15, VkMediaStop},
    {0x1008ff14, VkMediaPlayPause}, {0x1008ff31, VkMediaPlayPause},
    {0x1008ff19, VkLaunchMail}, {0x1008ff32, VkLaunchMediaSelect},
    {0x1008ff33, VkLaunchApp1}, {0x1008ff1d, VkLaunchApp2},
    {0x1008ff1b, VkBrowserSearch}, {0x1008ff18, VkBrowserHome}, {0x1008ff26, VkBrowserBack},
    {0x1008ff27, VkBrowserForward}, {0x1008ff28, VkBrowserStop},
    {0x1008ff29, VkBrowserRefresh}, {0x1008ff30, VkBrowserFavorites}, {0x1008ff2f, VkSleep},
};

// Keysym ranges that map onto ranges of codes.
constexpr std::uint32_t KeysymDigit0 = 0x0030, KeysymUpperA = 0x0041, KeysymLowerA = 0x0061,
                        KeysymF1 = 0xffbe, KeysymKeypad0 = 0xffb0;

// Searches Positions and not Aliases, so Print Screen (99) answers E0 37 and never its second name
// 54. The pointer is into a constant table and stays valid.
const KeyPosition* PositionOfEvdev(unsigned evdev) {
  for (const KeyPosition& key : Positions)
    if (key.evdev == evdev) return &key;
  return nullptr;
}

bool IsLetter(std::uint8_t virtualKey) { return virtualKey >= 'A' && virtualKey <= 'Z'; }

// Lists the keysyms to ask the layout for, best first: those computed from a range, then the rows
// of the table. VkReturn gives 0xff0d and then the keypad's 0xff8d; a code that nothing names
// gives an empty list.
std::vector<std::uint32_t> KeysymsOf(std::uint8_t virtualKey) {
  std::vector<std::uint32_t> keysyms;
  if (IsLetter(virtualKey)) {
    // The small letter comes before the capital: for 'Q', 16 places after 'A', that is 0x71 and
    // then 0x51.
    keysyms.push_back(KeysymLowerA + (virtualKey - 'A'));
    keysyms.push_back(KeysymUpperA + (virtualKey - 'A'));
  } else if (virtualKey >= '0' && virtualKey <= '9') {
    // Digits have the same number as code and as keysym, 0x30 to 0x39, so no offset is needed.
    keysyms.push_back(virtualKey);
  } else if (virtualKey >= VkF1 && virtualKey <= VkF24) {
    keysyms.push_back(KeysymF1 + (virtualKey - VkF1));
  } else if (virtualKey >= VkNumpad0 && virtualKey <= VkNumpad0 + 9) {
    keysyms.push_back(KeysymKeypad0 + (virtualKey - VkNumpad0));
  }
  for (const KeysymName& name : Keysyms)
    if (name.virtualKey == virtualKey) keysyms.push_back(name.keysym);
  return keysyms;
}

// The key that carries AltGr here, else the right Alt key.
unsigned AltGrKeycode(const KeycodeOfKeysym& layout) {
  // The callback answers 0 when no key of the layout gives AltGr; the right Alt key, keycode 108,
  // then takes its place.
  const unsigned altGr = layout(KeysymIsoLevel3Shift);
  return altGr != 0 ? altGr : EvdevRightAlt + EvdevToX;
}

}  // namespace

ScanCode ScanCodeOfKeycode(unsigned keycode) {
  // Without this check the unsigned subtraction below would wrap round for keycodes under 8.
  if (keycode < EvdevToX) return {};
  // For example, keycode 24 is evdev 16, whose row gives scan code 0x10 without E0.
  const KeyPosition* key = PositionOfEvdev(keycode - EvdevToX);
  if (key == nullptr) return {};
  return {key->scan, key->extended};
}

// The keysym decides before the position does: with AltGr on the Caps Lock key (keycode 66) the
// answer is E0 38, not 3A.
ScanCode ScanCodeOfKey(unsigned keycode, std::uint32_t keysym) {
  return keysym == KeysymIsoLevel3Shift ? RightAltScan : ScanCodeOfKeycode(keycode);
}

unsigned KeycodeOfKeyRecord(std::uint8_t virtualKey, ScanCode scan, const KeycodeOfKeysym& layout) {
  // Pause goes by its code: its scan code 1D is Left Ctrl's, which the search below finds.
  if (virtualKey == VkPause) return EvdevPause + EvdevToX;
  // A typed character leaves before its scan code is looked at, so no value in that field can
  // press a key.
  if (virtualKey == VkPacket) return 0;
  // The sender's AltGr, wherever its layout put it: AltGr here too, wherever this layout
  // puts it (a plain right Alt, VkMenu, stays the right Alt key).
  if (virtualKey == VkRMenu && scan == RightAltScan) return AltGrKeycode(layout);
  // The position wins over the virtual-key code: a record with 'A' and scan code 0x10 gives
  // keycode 24, whatever letter this layout has there. Aliases come second, so E0 46 is found
  // there and gives Pause, keycode 127. Leaving out the VkPause row keeps 1D for Left Ctrl
  // whatever the order of the rows.
  if (scan.code != 0)
    for (const auto table : {std::span<const KeyPosition>(Positions), std::span<const KeyPosition>(Aliases)})
      for (const KeyPosition& key : table)
        if (key.scan == scan.code && key.extended == scan.extended && key.virtualKey != VkPause)
          return key.evdev + EvdevToX;
  // Reached with scan code 0 or one that no row has. Only the best key is taken; a code without
  // keys, such as 0xFF, ends as 0.
  const std::vector<unsigned> byVirtualKey = KeycodesOfVirtualKey(virtualKey, layout);
  return byVirtualKey.empty() ? 0 : byVirtualKey.front();
}

std::uint8_t VirtualKeyOfKeysym(std::uint32_t keysym) {
  // Both cases of a letter give the same code, that of the capital: 0x71 and 0x51 are both 'Q'.
  if (keysym >= KeysymLowerA && keysym < KeysymLowerA + 26) return 'A' + (keysym - KeysymLowerA);
  if (keysym >= KeysymUpperA && keysym < KeysymUpperA + 26) return 'A' + (keysym - KeysymUpperA);
  if (keysym >= KeysymDigit0 && keysym < KeysymDigit0 + 10) return static_cast<std::uint8_t>(keysym);
  // The 24 function keys run without a gap on both sides: 0xffca is 12 past F1 and gives 0x7C,
  // VkF13.
  if (keysym >= KeysymF1 && keysym < KeysymF1 + 24) return VkF1 + (keysym - KeysymF1);
  if (keysym >= KeysymKeypad0 && keysym < KeysymKeypad0 + 10) return VkNumpad0 + (keysym - KeysymKeypad0);
  for (const KeysymName& name : Keysyms)
    if (name.keysym == keysym) return name.virtualKey;
  // VirtualKeyOfKey takes this 0 as the sign to fall back on the position.
  return 0;
}

std::uint8_t VirtualKeyOfKey(unsigned keycode, std::uint32_t keysym) {
  // Keycodes under 8 have no evdev code and are left to the keysym alone.
  const KeyPosition* key = keycode >= EvdevToX ? PositionOfEvdev(keycode - EvdevToX) : nullptr;
  // Pause is known by its code alone: its scan code is Left Ctrl's.
  if (key != nullptr && key->evdev == EvdevPause) return VkPause;
  // The keysym comes first so that letters follow the layout. One without a code falls through: an
  // exclamation mark on keycode 10 is not in the table, and the row of evdev 2 gives '1'.
  if (const std::uint8_t byKeysym = VirtualKeyOfKeysym(keysym); byKeysym != 0) return byKeysym;
  // The generic code is returned and not the sided one, so both Shift keys answer VkShift by this
  // way too.
  return key != nullptr ? key->virtualKey : 0;
}

// Callers may take the front as the best key, but must expect an empty list.
std::vector<unsigned> KeycodesOfVirtualKey(std::uint8_t virtualKey, const KeycodeOfKeysym& layout) {
  std::vector<unsigned> keycodes;
  const auto add = [&keycodes](unsigned keycode) {
    // Drops the callback's 0 for no key, and repeats: the small and the capital letter usually sit
    // on one key, which should be listed once.
    if (keycode != 0 && std::find(keycodes.begin(), keycodes.end(), keycode) == keycodes.end())
      keycodes.push_back(keycode);
  };
  const auto byLayout = [&] {
    for (std::uint32_t keysym : KeysymsOf(virtualKey)) add(layout(keysym));
  };
  const auto byPosition = [&] {
    // A generic code matches both sides and a sided one only its own: VkControl gives 37 and 105,
    // VkLControl gives 37.
    for (const KeyPosition& key : Positions)
      if (key.virtualKey == virtualKey || key.sidedKey == virtualKey) add(key.evdev + EvdevToX);
  };
  if (virtualKey == 0) return keycodes;
  if (virtualKey == VkRMenu) {
    // AltGr first, as a record names it; the right Alt key itself beside it.
    add(AltGrKeycode(layout));
    // With AltGr on keycode 92 the list is 92, 108. Where the layout has no AltGr, both steps give
    // 108 and it is listed once.
    byPosition();
  } else if (IsLetter(virtualKey)) {
    // On a layout with z on keycode 29, 'Z' gives 29. A layout without Latin letters answers 0 for
    // both keysyms, and the US position gives 52.
    byLayout();
    if (keycodes.empty()) byPosition();
  } else {
    // The layout is asked only if this finds nothing, as for VkHelp, which has a keysym but no row
    // in Positions.
    byPosition();
    if (keycodes.empty()) byLayout();
  }
  return keycodes;
}

}  // namespace tandrel::input
