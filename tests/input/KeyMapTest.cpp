// Key names: every key of a 105-key keyboard with a US layout goes from its X keycode to the
// fields of a key record and back to the same key, with the codes a Windows peer sends.
#include "input/KeyMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace tandrel::input {
namespace {

// Names for the two values of the extended flag, so that a table row shows at a glance which set
// its scan code belongs to. The flag is half of a key's identity: 0x1C is Return when Plain and
// KP_Enter when E0.
constexpr bool E0 = true;
constexpr bool Plain = false;

// One row of expectations, read in both directions: keycode and keysym go in to check the record
// fields sent, then scan, extended and virtualKey go in to check that the same keycode comes back.
// A wrong value in a row therefore fails more than one test.
struct Key {
  const char* name;
  unsigned keycode;     // X keycode of a standard evdev keymap
  std::uint32_t keysym; // level 1 of a US layout; the keypad as with Num Lock on
  // Not unique, even together with the extended flag: Pause and Control_L are both 0x1D Plain.
  // Only the virtual-key codes, 0x13 and 0x11, keep those two records apart on the way back.
  std::uint8_t scan;
  bool extended;
  std::uint8_t virtualKey;  // as a Windows peer's raw input reports the key
};

// clang-format off
const Key UsIsoKeyboard[] = {
    {"Escape", 9, 0xff1b, 0x01, Plain, 0x1B},
    {"F1", 67, 0xffbe, 0x3B, Plain, 0x70}, {"F2", 68, 0xffbf, 0x3C, Plain, 0x71},
    {"F3", 69, 0xffc0, 0x3D, Plain, 0x72}, {"F4", 70, 0xffc1, 0x3E, Plain, 0x73},
    {"F5", 71, 0xffc2, 0x3F, Plain, 0x74}, {"F6", 72, 0xffc3, 0x40, Plain, 0x75},
    {"F7", 73, 0xffc4, 0x41, Plain, 0x76}, {"F8", 74, 0xffc5, 0x42, Plain, 0x77},
    {"F9", 75, 0xffc6, 0x43, Plain, 0x78}, {"F10", 76, 0xffc7, 0x44, Plain, 0x79},
    {"F11", 95, 0xffc8, 0x57, Plain, 0x7A}, {"F12", 96, 0xffc9, 0x58, Plain, 0x7B},
    {"Print", 107, 0xff61, 0x37, E0, 0x2C}, {"Scroll_Lock", 78, 0xff14, 0x46, Plain, 0x91},
    {"Pause", 127, 0xff13, 0x1D, Plain, 0x13},

    {"grave", 49, 0x60, 0x29, Plain, 0xC0},
    {"1", 10, '1', 0x02, Plain, '1'}, {"2", 11, '2', 0x03, Plain, '2'}, {"3", 12, '3', 0x04, Plain, '3'},
    {"4", 13, '4', 0x05, Plain, '4'}, {"5", 14, '5', 0x06, Plain, '5'}, {"6", 15, '6', 0x07, Plain, '6'},
    {"7", 16, '7', 0x08, Plain, '7'}, {"8", 17, '8', 0x09, Plain, '8'}, {"9", 18, '9', 0x0A, Plain, '9'},
    {"0", 19, '0', 0x0B, Plain, '0'},
    {"minus", 20, 0x2d, 0x0C, Plain, 0xBD}, {"equal", 21, 0x3d, 0x0D, Plain, 0xBB},
    {"BackSpace", 22, 0xff08, 0x0E, Plain, 0x08},
    {"Insert", 118, 0xff63, 0x52, E0, 0x2D}, {"Home", 110, 0xff50, 0x47, E0, 0x24},
    {"Prior", 112, 0xff55, 0x49, E0, 0x21},
    {"Num_Lock", 77, 0xff7f, 0x45, Plain, 0x90}, {"KP_Divide", 106, 0xffaf, 0x35, E0, 0x6F},
    {"KP_Multiply", 63, 0xffaa, 0x37, Plain, 0x6A}, {"KP_Subtract", 82, 0xffad, 0x4A, Plain, 0x6D},

    {"Tab", 23, 0xff09, 0x0F, Plain, 0x09},
    {"q", 24, 'q', 0x10, Plain, 'Q'}, {"w", 25, 'w', 0x11, Plain, 'W'}, {"e", 26, 'e', 0x12, Plain, 'E'},
    {"r", 27, 'r', 0x13, Plain, 'R'}, {"t", 28, 't', 0x14, Plain, 'T'}, {"y", 29, 'y', 0x15, Plain, 'Y'},
    {"u", 30, 'u', 0x16, Plain, 'U'}, {"i", 31, 'i', 0x17, Plain, 'I'}, {"o", 32, 'o', 0x18, Plain, 'O'},
    {"p", 33, 'p', 0x19, Plain, 'P'},
    {"bracketleft", 34, 0x5b, 0x1A, Plain, 0xDB}, {"bracketright", 35, 0x5d, 0x1B, Plain, 0xDD},
    {"Delete", 119, 0xffff, 0x53, E0, 0x2E}, {"End", 115, 0xff57, 0x4F, E0, 0x23},
    {"Next", 117, 0xff56, 0x51, E0, 0x22},
    {"KP_7", 79, 0xffb7, 0x47, Plain, 0x67}, {"KP_8", 80, 0xffb8, 0x48, Plain, 0x68},
    {"KP_9", 81, 0xffb9, 0x49, Plain, 0x69}, {"KP_Add", 86, 0xffab, 0x4E, Plain, 0x6B},

    {"Caps_Lock", 66, 0xffe5, 0x3A, Plain, 0x14},
    {"a", 38, 'a', 0x1E, Plain, 'A'}, {"s", 39, 's', 0x1F, Plain, 'S'}, {"d", 40, 'd', 0x20, Plain, 'D'},
    {"f", 41, 'f', 0x21, Plain, 'F'}, {"g", 42, 'g', 0x22, Plain, 'G'}, {"h", 43, 'h', 0x23, Plain, 'H'},
    {"j", 44, 'j', 0x24, Plain, 'J'}, {"k", 45, 'k', 0x25, Plain, 'K'}, {"l", 46, 'l', 0x26, Plain, 'L'},
    {"semicolon", 47, 0x3b, 0x27, Plain, 0xBA}, {"apostrophe", 48, 0x27, 0x28, Plain, 0xDE},
    {"backslash", 51, 0x5c, 0x2B, Plain, 0xDC}, {"Return", 36, 0xff0d, 0x1C, Plain, 0x0D},
    {"KP_4", 83, 0xffb4, 0x4B, Plain, 0x64}, {"KP_5", 84, 0xffb5, 0x4C, Plain, 0x65},
    {"KP_6", 85, 0xffb6, 0x4D, Plain, 0x66},

    {"Shift_L", 50, 0xffe1, 0x2A, Plain, 0x10}, {"less", 94, 0x3c, 0x56, Plain, 0xE2},
    {"z", 52, 'z', 0x2C, Plain, 'Z'}, {"x", 53, 'x', 0x2D, Plain, 'X'}, {"c", 54, 'c', 0x2E, Plain, 'C'},
    {"v", 55, 'v', 0x2F, Plain, 'V'}, {"b", 56, 'b', 0x30, Plain, 'B'}, {"n", 57, 'n', 0x31, Plain, 'N'},
    {"m", 58, 'm', 0x32, Plain, 'M'},
    {"comma", 59, 0x2c, 0x33, Plain, 0xBC}, {"period", 60, 0x2e, 0x34, Plain, 0xBE},
    {"slash", 61, 0x2f, 0x35, Plain, 0xBF}, {"Shift_R", 62, 0xffe2, 0x36, Plain, 0x10},
    {"Up", 111, 0xff52, 0x48, E0, 0x26},
    {"KP_1", 87, 0xffb1, 0x4F, Plain, 0x61}, {"KP_2", 88, 0xffb2, 0x50, Plain, 0x62},
    {"KP_3", 89, 0xffb3, 0x51, Plain, 0x63}, {"KP_Enter", 104, 0xff8d, 0x1C, E0, 0x0D},

    {"Control_L", 37, 0xffe3, 0x1D, Plain, 0x11}, {"Super_L", 133, 0xffeb, 0x5B, E0, 0x5B},
    {"Alt_L", 64, 0xffe9, 0x38, Plain, 0x12}, {"space", 65, 0x20, 0x39, Plain, 0x20},
    {"Alt_R", 108, 0xffea, 0x38, E0, 0x12}, {"Super_R", 134, 0xffec, 0x5C, E0, 0x5C},
    {"Menu", 135, 0xff67, 0x5D, E0, 0x5D}, {"Control_R", 105, 0xffe4, 0x1D, E0, 0x11},
    {"Left", 113, 0xff51, 0x4B, E0, 0x25}, {"Down", 116, 0xff54, 0x50, E0, 0x28},
    {"Right", 114, 0xff53, 0x4D, E0, 0x27},
    {"KP_0", 90, 0xffb0, 0x52, Plain, 0x60}, {"KP_Decimal", 91, 0xffae, 0x53, Plain, 0x6E},
};
// clang-format on

// The layout of the table: which key gives a keysym.
unsigned UsLayout(std::uint32_t keysym) {
  // A linear search returning the first match, which is enough because no keysym occurs twice in
  // the table. Letters are stored in lower case, so 'q' finds 24 while 'Q' finds nothing.
  for (const Key& key : UsIsoKeyboard)
    if (key.keysym == keysym) return key.keycode;
  // Zero means that no key gives the keysym. The table has no keycode 0, so the value can't be
  // mistaken for a key.
  return 0;
}

// Guards the table that the other tests loop over. The row count catches a lost or added row; the
// set drops duplicates, so a keycode pasted twice would leave 105 rows but only 104 distinct
// keycodes.
TEST(KeyMapTest, TheTableIsAWholeKeyboard) {
  std::set<unsigned> keycodes;
  for (const Key& key : UsIsoKeyboard) keycodes.insert(key.keycode);
  EXPECT_EQ(std::size(UsIsoKeyboard), 105u);
  EXPECT_EQ(keycodes.size(), 105u);
}

TEST(KeyMapTest, EveryKeyGivesTheRecordFieldsAWindowsPeerSends) {
  for (const Key& key : UsIsoKeyboard) {
    // Adds the key's name to any failure in this pass of the loop; without it a report would show
    // only the differing numbers, not which row they came from.
    SCOPED_TRACE(key.name);
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // comma inside ScanCode{...} would otherwise split the macro's argument in two.
    EXPECT_EQ(ScanCodeOfKeycode(key.keycode), (ScanCode{key.scan, key.extended}));
    EXPECT_EQ(VirtualKeyOfKey(key.keycode, key.keysym), key.virtualKey);
  }
}

// The way back needs both halves of the record. For 0x37, the extended flag separates Print (107)
// from KP_Multiply (63); for 0x1D Plain, the virtual-key code separates Pause (127) from Control_L
// (37).
TEST(KeyMapTest, EveryRecordNamesTheKeyItCameFrom) {
  for (const Key& key : UsIsoKeyboard) {
    SCOPED_TRACE(key.name);
    EXPECT_EQ(KeycodeOfKeyRecord(key.virtualKey, {key.scan, key.extended}, UsLayout), key.keycode);
  }
}

TEST(KeyMapTest, AVirtualKeyAloneFindsItsKey) {
  // Counts how many rows share each virtual-key code, and must be complete before the second loop
  // decides what to expect. 0x10 is counted twice, for keycodes 50 and 62, whereas 0x1B is counted
  // once, for Escape.
  std::map<std::uint8_t, int> uses;
  for (const Key& key : UsIsoKeyboard) ++uses[key.virtualKey];
  for (const Key& key : UsIsoKeyboard) {
    SCOPED_TRACE(key.name);
    const std::vector<unsigned> found = KeycodesOfVirtualKey(key.virtualKey, UsLayout);
    // An ASSERT rather than an EXPECT because it leaves the test on failure; the lines below call
    // front(), which is undefined on an empty vector.
    ASSERT_FALSE(found.empty());
    if (uses[key.virtualKey] == 1) {
      EXPECT_EQ(found.front(), key.keycode);
    } else {  // the two Shift, Ctrl, Alt and Enter keys
      // A shared code can't name one key, so the key only has to be among the results: for 0x11
      // both 37 and 105 must be found, in whatever order.
      EXPECT_NE(std::find(found.begin(), found.end(), key.keycode), found.end());
    }
    // A record without a scan code goes by its virtual-key code.
    EXPECT_EQ(KeycodeOfKeyRecord(key.virtualKey, {0, false}, UsLayout), found.front());
  }
}

// Compares whole vectors, so order counts as well as content: a generic code lists the left key
// first, and VkReturn lists the main Return key (36) before the keypad's (104). That order matters
// to a record without a scan code, which takes the front element.
TEST(KeyMapTest, SidedAndGenericModifierCodesNameTheirKeys) {
  const struct {
    std::uint8_t virtualKey;
    std::vector<unsigned> keycodes;
  } cases[] = {
      {VkLShift, {50}},   {VkRShift, {62}},   {VkShift, {50, 62}},
      {VkLControl, {37}}, {VkRControl, {105}}, {VkControl, {37, 105}},
      {VkLMenu, {64}},    {VkRMenu, {108}},   {VkMenu, {64, 108}},
      {VkReturn, {36, 104}},
  };
  for (const auto& c : cases) {
    // The cast makes the trace print a number; a std::uint8_t would be streamed as a character,
    // unreadable for most of these codes.
    SCOPED_TRACE(static_cast<int>(c.virtualKey));
    EXPECT_EQ(KeycodesOfVirtualKey(c.virtualKey, UsLayout), c.keycodes);
  }
  // The releases a switch of focus injects: the sided code with the scan code.
  EXPECT_EQ(KeycodeOfKeyRecord(VkRControl, {0x1D, E0}, UsLayout), 105u);
  // Alt differs by the extended flag, 0x38 Plain being the left key (64). The Shift keys on the
  // next line are both Plain and differ by the scan code itself, 0x2A against 0x36.
  EXPECT_EQ(KeycodeOfKeyRecord(VkRMenu, {0x38, E0}, UsLayout), 108u);
  EXPECT_EQ(KeycodeOfKeyRecord(VkRShift, {0x36, Plain}, UsLayout), 62u);
}

// Records a Windows peer sends beside the plain ones of the table.
TEST(KeyMapTest, WindowsSpecialRecordsNameTheRightKey) {
  // Rows where scan code and flag alone would mislead or find nothing in the table. 0x46 is
  // Scroll_Lock when Plain but Pause here, and 0x54 has no row yet must give Print. VkHome with
  // 0x47 Plain must stay on the keypad (79) instead of going to Home (110), which is E0. The fake
  // Shift must give 0, not Shift_L (50), or a press would be injected that nobody made.
  const struct {
    const char* what;
    std::uint8_t virtualKey;
    ScanCode scan;
    unsigned keycode;
  } cases[] = {
      {"Ctrl+Pause (Break)", VkCancel, {0x46, E0}, 127},
      {"Alt+Print Screen (SysRq)", VkSnapshot, {0x54, Plain}, 107},
      {"keypad 7 with Num Lock off", VkHome, {0x47, Plain}, 79},
      {"keypad 5 with Num Lock off", VkClear, {0x4C, Plain}, 84},
      {"keypad . with Num Lock off", VkDelete, {0x53, Plain}, 91},
      {"Num Lock sent as extended", VkNumLock, {0x45, E0}, 77},
      {"fake Shift around a navigation key", 0xFF, {0x2A, E0}, 0},
      {"nothing at all", 0, {0, Plain}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KeycodeOfKeyRecord(c.virtualKey, c.scan, UsLayout), c.keycode);
  }
}

// The keycode alone doesn't settle the virtual key on the keypad; the keysym does. Keycode 79
// gives 0x67 with keysym 0xffb7 in the main table, but VkHome with 0xff95 here.
TEST(KeyMapTest, KeypadWithNumLockOffReportsNavigationCodes) {
  const struct {
    unsigned keycode;
    std::uint32_t keysym;
    std::uint8_t virtualKey;
  } cases[] = {
      {79, 0xff95, VkHome}, {80, 0xff97, VkUp},    {81, 0xff9a, VkPrior}, {83, 0xff96, VkLeft},
      {84, 0xff9d, VkClear}, {85, 0xff98, VkRight}, {87, 0xff9c, VkEnd},   {88, 0xff99, VkDown},
      {89, 0xff9b, VkNext},  {90, 0xff9e, VkInsert}, {91, 0xff9f, VkDelete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keycode);
    EXPECT_EQ(VirtualKeyOfKey(c.keycode, c.keysym), c.virtualKey);
  }
}

TEST(KeyMapTest, OtherLayoutsNameLettersByKeysymAndTheRestByPosition) {
  // German: z and y swapped; ü where a US layout has [. Russian: Cyrillic letters.
  EXPECT_EQ(VirtualKeyOfKey(29, 'z'), 'Z');
  // The keysym is no basic Latin letter, so the position decides: 34 is bracketleft in the US
  // table, whose code is 0xDB. The same rule turns keycode 26 into 'E' and keycode 10 into '1'
  // below.
  EXPECT_EQ(VirtualKeyOfKey(34, 0x00fc /* udiaeresis */), VkOem4);
  EXPECT_EQ(VirtualKeyOfKey(26, 0x06d5 /* Cyrillic_u */), 'E');
  EXPECT_EQ(VirtualKeyOfKey(10, 0x0026 /* ampersand, French */), '1');
  // Overrides only the two swapped letters and leaves the rest to the US table. The lookup has to
  // ask for the lower-case keysym: an upper-case 'Z' would match neither branch and UsLayout would
  // return 0 for it.
  const auto german = [](std::uint32_t keysym) -> unsigned {
    return keysym == 'z' ? 29 : keysym == 'y' ? 52 : UsLayout(keysym);
  };
  EXPECT_EQ(KeycodesOfVirtualKey('Z', german), std::vector<unsigned>{29});
  // With no scan code to go by, the layout decides: 'Y' gives 52, the key that types y here, and
  // not 29, its US position.
  EXPECT_EQ(KeycodeOfKeyRecord('Y', {0, Plain}, german), 52u);
  // A key the layout does not have keeps its US position.
  EXPECT_EQ(KeycodesOfVirtualKey('Q', [](std::uint32_t) { return 0u; }), std::vector<unsigned>{24});
}

// AltGr (ISO_Level3_Shift) is the right Alt key wherever a layout puts it: sent as right
// Alt with the sided code, and taken here as the key that carries AltGr in this layout,
// the right Alt key where none does. A plain right Alt stays the right Alt key.
TEST(KeyMapTest, AltGrIsTheRightAltKeyWhereverItSits) {
  constexpr std::uint32_t AltR = 0xffea;
  const auto altGrOn = [](unsigned keycode) {
    // The inner lambda copies keycode because it outlives the call to altGrOn that made it; a
    // reference would dangle. Other keysyms fall through to the US table, so plain Alt_R is still
    // found at 108.
    return [keycode](std::uint32_t keysym) { return keysym == KeysymIsoLevel3Shift ? keycode : UsLayout(keysym); };
  };
  // The keysym overrides the key's own position: Caps Lock (66) is 0x3A Plain in the table, yet
  // has to go out as 0x38 E0 when it carries AltGr. On keycode 108 the scan code is the same
  // either way, and only VkRMenu against VkMenu tells AltGr from a plain right Alt.
  const struct {
    const char* what;
    unsigned keycode;
    std::uint32_t keysym;
    ScanCode scan;
    std::uint8_t virtualKey;
  } sent[] = {
      {"AltGr on its own key (92, German)", 92, KeysymIsoLevel3Shift, {0x38, E0}, VkRMenu},
      {"AltGr on the right Alt key", 108, KeysymIsoLevel3Shift, {0x38, E0}, VkRMenu},
      {"AltGr on Caps Lock", 66, KeysymIsoLevel3Shift, {0x38, E0}, VkRMenu},
      {"a plain right Alt", 108, AltR, {0x38, E0}, VkMenu},
  };
  for (const auto& c : sent) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ScanCodeOfKey(c.keycode, c.keysym), c.scan);
    EXPECT_EQ(VirtualKeyOfKey(c.keycode, c.keysym), c.virtualKey);
  }
  const struct {
    const char* what;
    std::uint8_t virtualKey;
    ScanCode scan;
    // Each row brings its own layout, because the same record can mean different keys: VkRMenu
    // with 0x38 E0 is 92 under altGrOn(92) but 108 under UsLayout. In the VkPacket row the scan
    // code 0x1E is that of the a key, and the virtual-key code has to win to give 0.
    KeycodeOfKeysym layout;
    unsigned keycode;
  } arrived[] = {
      {"AltGr where the right Alt key carries it", VkRMenu, {0x38, E0}, altGrOn(108), 108},
      {"AltGr where a key of its own carries it", VkRMenu, {0x38, E0}, altGrOn(92), 92},
      {"AltGr where no key carries it", VkRMenu, {0x38, E0}, UsLayout, 108},
      {"a plain right Alt", VkMenu, {0x38, E0}, altGrOn(92), 108},
      {"a left Alt", VkLMenu, {0x38, Plain}, altGrOn(92), 64},
      {"a typed character names no key", VkPacket, {0x1E, Plain}, UsLayout, 0},
  };
  for (const auto& c : arrived) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KeycodeOfKeyRecord(c.virtualKey, c.scan, c.layout), c.keycode);
  }
  // A switch of focus looks for a held right Alt on both keys.
  EXPECT_EQ(KeycodesOfVirtualKey(VkRMenu, altGrOn(92)), (std::vector<unsigned>{92, 108}));
}

// UsLayout returns 0 for these keysyms, so the way back has to work without help from the layout.
// The flag matters here too: 0x20 is the d key when Plain and XF86AudioMute when E0.
TEST(KeyMapTest, KeysBeyondTheMainKeyboard) {
  const struct {
    const char* name;
    unsigned keycode;
    std::uint32_t keysym;
    ScanCode scan;
    std::uint8_t virtualKey;
  } cases[] = {
      {"F13", 191, 0xffca, {0x64, Plain}, 0x7C},
      {"F24", 202, 0xffd5, {0x76, Plain}, 0x87},
      {"XF86AudioMute", 121, 0x1008ff12, {0x20, E0}, 0xAD},
      {"XF86AudioRaiseVolume", 123, 0x1008ff13, {0x30, E0}, 0xAF},
      {"XF86AudioPlay", 172, 0x1008ff14, {0x22, E0}, 0xB3},
      {"XF86Back", 166, 0x1008ff26, {0x6A, E0}, 0xA6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanCodeOfKeycode(c.keycode), c.scan);
    EXPECT_EQ(VirtualKeyOfKey(c.keycode, c.keysym), c.virtualKey);
    EXPECT_EQ(KeycodeOfKeyRecord(c.virtualKey, c.scan, UsLayout), c.keycode);
  }
  // Keycodes without a scan code, at both ends of the 8-bit range, give a default ScanCode instead
  // of a neighbour's value.
  EXPECT_EQ(ScanCodeOfKeycode(0), (ScanCode{}));
  EXPECT_EQ(ScanCodeOfKeycode(255), (ScanCode{}));
}

}  // namespace
}  // namespace tandrel::input
