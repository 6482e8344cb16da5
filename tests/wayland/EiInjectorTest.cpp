// The injector against a real EIS server: records in, the events the server sees out.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "platform/linux/wayland/EiInjector.h"
#include "wayland/EisServer.h"

namespace tandrel::platform::wayland {
namespace {

using testing::EisOptions;
using testing::EisServer;
using Lines = std::vector<std::string>;

struct Injection {
  explicit Injection(EisOptions options = {})
      : server(std::move(options)),
        injector({[this](const std::string& reason) { disconnected = reason; },
                  [this](const std::string& line) { log.push_back(line); }}) {
    EXPECT_TRUE(injector.Connect(server.AddClient()));
    EXPECT_TRUE(Pump([this] { return server.emulating == 3; })) << "the devices never started";
  }
  bool Pump(const std::function<bool()>& done) {
    return server.Pump([this] { return injector.Fd(); }, [this] { injector.Dispatch(); }, done);
  }
  // What the server sees of `act`, once it has seen `frames` frames.
  Lines Seen(const std::function<void()>& act, std::size_t frames = 1) {
    server.seen.clear();
    act();
    Pump([&] { return static_cast<std::size_t>(std::count(server.seen.begin(), server.seen.end(), "frame")) >= frames; });
    return server.seen;
  }
  EisServer server;
  EiInjector injector;
  std::string disconnected;
  Lines log;
};

wire::KeyRecord Key(std::uint8_t virtualKey, std::uint8_t scan, bool extended, bool up = false) {
  wire::KeyRecord key;
  key.VirtualKey = virtualKey;
  key.ScanCode = scan;
  key.KeyFlags = (extended ? wire::KeyEventExtendedKey : 0) | (up ? wire::KeyEventKeyUp : 0);
  return key;
}

wire::MouseRecord Mouse(std::uint32_t flags, std::int32_t dx = 0, std::int32_t dy = 0, std::int32_t data = 0) {
  return {flags, dx, dy, data};
}

TEST(EiInjector, KeysByScanCodeAndByVirtualKeyReachTheServerEachInAFrame) {
  Injection t;
  const struct {
    const char* name;
    wire::KeyRecord record;
    unsigned evdev;
  } cases[] = {
      {"A", Key('A', 0x1E, false), KEY_A},
      {"right Ctrl (E0 1D)", Key(0x11, 0x1D, true), KEY_RIGHTCTRL},
      {"left Ctrl (1D)", Key(0x11, 0x1D, false), KEY_LEFTCTRL},
      {"Up arrow (E0 48)", Key(0x26, 0x48, true), KEY_UP},
      {"keypad 8 (48)", Key(0x68, 0x48, false), KEY_KP8},
      {"B by its virtual key alone", Key('B', 0, false), KEY_B},
      {"Return by its virtual key alone", Key(0x0D, 0, false), KEY_ENTER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "key " + std::to_string(c.evdev);
    EXPECT_EQ(t.Seen([&] { EXPECT_TRUE(t.injector.InjectKey(c.record)); }), (Lines{key + " down", "frame"}));
    wire::KeyRecord up = c.record;
    up.KeyFlags |= wire::KeyEventKeyUp;
    EXPECT_EQ(t.Seen([&] { EXPECT_TRUE(t.injector.InjectKey(up)); }), (Lines{key + " up", "frame"}));
  }
  EXPECT_TRUE(t.injector.HeldKeys().empty());
}

TEST(EiInjector, AKeyHeldIsPressedOnceAndNamesItsVirtualKey) {
  Injection t;
  EXPECT_TRUE(t.injector.InjectKey(Key(0xA0, 0x2A, false)));
  // The peer's keyboard repeats the held key; the desktop repeats it itself.
  EXPECT_FALSE(t.injector.InjectKey(Key(0xA0, 0x2A, false)));
  EXPECT_EQ(t.injector.KeysDown({0x10, 0x11, 0xA0}), (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(t.injector.InjectKey(Key('Q', 0x10, false, true))) << "a release of a key never pressed";
  t.Pump([&] { return t.server.seen.size() >= 2; });
  EXPECT_EQ(t.server.seen, (Lines{"key 42 down", "frame"}));
}

TEST(EiInjector, MovesButtonsAndWheelsBecomeDeviceEvents) {
  Injection t;
  const struct {
    const char* name;
    wire::MouseRecord record;
    Lines seen;
  } cases[] = {
      {"relative", Mouse(wire::MouseEventMove, 5, -3), {"motion 5 -3", "frame"}},
      {"absolute corner", Mouse(wire::MouseEventMove | wire::MouseEventAbsolute, 0, 0), {"absolute 0 0", "frame"}},
      {"absolute far corner", Mouse(wire::MouseEventMove | wire::MouseEventAbsolute, 65535, 65535), {"absolute 1279 719", "frame"}},
      {"absolute middle", Mouse(wire::MouseEventMove | wire::MouseEventAbsolute, 32768, 32768), {"absolute 640 360", "frame"}},
      {"left", Mouse(wire::MouseEventLeftDown), {"button 272 down", "frame"}},
      {"left up", Mouse(wire::MouseEventLeftUp), {"button 272 up", "frame"}},
      {"right", Mouse(wire::MouseEventRightDown), {"button 273 down", "frame"}},
      {"right up", Mouse(wire::MouseEventRightUp), {"button 273 up", "frame"}},
      {"middle", Mouse(wire::MouseEventMiddleDown), {"button 274 down", "frame"}},
      {"middle up", Mouse(wire::MouseEventMiddleUp), {"button 274 up", "frame"}},
      {"X1", Mouse(wire::MouseEventXDown, 0, 0, wire::MouseXButton1), {"button 275 down", "frame"}},
      {"X1 up", Mouse(wire::MouseEventXUp, 0, 0, wire::MouseXButton1), {"button 275 up", "frame"}},
      {"X2", Mouse(wire::MouseEventXDown, 0, 0, wire::MouseXButton2), {"button 276 down", "frame"}},
      {"X2 up", Mouse(wire::MouseEventXUp, 0, 0, wire::MouseXButton2), {"button 276 up", "frame"}},
      {"wheel away", Mouse(wire::MouseEventWheel, 0, 0, 120), {"scroll 0 -120", "frame"}},
      {"wheel two notches back", Mouse(wire::MouseEventWheel, 0, 0, -240), {"scroll 0 240", "frame"}},
      {"horizontal wheel right", Mouse(wire::MouseEventHWheel, 0, 0, 120), {"scroll 120 0", "frame"}},
      {"wheel beyond 16 bits", Mouse(wire::MouseEventWheel, 0, 0, 1 << 20), {"scroll 0 -32767", "frame"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.Seen([&] { EXPECT_TRUE(t.injector.InjectMouse(c.record)); }), c.seen);
  }
  // A move with a button on one device: one frame closes both.
  EXPECT_EQ(t.Seen([&] { t.injector.InjectMouse(Mouse(wire::MouseEventMove | wire::MouseEventLeftDown, 1, 1)); }),
            (Lines{"motion 1 1", "button 272 down", "frame"}));
}

TEST(EiInjector, AbsoluteMovesSpanTheRegionsAndLandInOne) {
  const struct {
    const char* name;
    std::vector<testing::EisRegion> regions;
    std::int32_t x, y;
    const char* seen;
  } cases[] = {
      {"offset region, first pixel", {{100, 50, 800, 600}}, 0, 0, "absolute 100 50"},
      {"offset region, last pixel", {{100, 50, 800, 600}}, 65535, 65535, "absolute 899 649"},
      {"two screens, second", {{0, 0, 1000, 500}, {1000, 0, 500, 1000}}, 65535, 65535, "absolute 1499 999"},
      {"two screens, the hole under the first", {{0, 0, 1000, 500}, {1000, 0, 500, 1000}}, 0, 65535, "absolute 0 499"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Injection t(EisOptions{c.regions});
    EXPECT_EQ(t.Seen([&] { t.injector.InjectMouse(Mouse(wire::MouseEventMove | wire::MouseEventAbsolute, c.x, c.y)); }),
              (Lines{c.seen, "frame"}));
  }
}

TEST(EiInjector, CharactersAreTypedWithTheirLevelsModifiers) {
  Injection us;
  EXPECT_EQ(us.Seen([&] { EXPECT_TRUE(us.injector.InjectCharacter(U'A')); }),
            (Lines{"key 42 down", "key 30 down", "key 30 up", "key 42 up", "frame"}));
  EXPECT_EQ(us.Seen([&] { EXPECT_TRUE(us.injector.InjectCharacter(U'a')); }), (Lines{"key 30 down", "key 30 up", "frame"}));
  EXPECT_FALSE(us.injector.InjectCharacter(U'\u00e9')) << "a US map has no é";
  EXPECT_TRUE(us.injector.HeldKeys().empty());

  EisOptions german;
  german.layout = "de";
  Injection de(german);
  // @ is AltGr+Q on a German keyboard, AltGr being the right Alt key there.
  EXPECT_EQ(de.Seen([&] { EXPECT_TRUE(de.injector.InjectCharacter(U'@')); }),
            (Lines{"key 100 down", "key 16 down", "key 16 up", "key 100 up", "frame"}));
}

TEST(EiInjector, ReleaseAllAndTheServersDisconnectLeaveNothingHeld) {
  Injection t;
  t.injector.InjectKey(Key(0xA0, 0x2A, false));
  t.injector.InjectKey(Key('A', 0x1E, false));
  t.injector.InjectMouse(Mouse(wire::MouseEventLeftDown));
  EXPECT_EQ(t.injector.HeldKeys(), (std::vector<unsigned>{KEY_A, KEY_LEFTSHIFT}));
  EXPECT_EQ(t.injector.HeldButtons(), (std::vector<unsigned>{BTN_LEFT}));
  const Lines released = t.Seen([&] { t.injector.ReleaseAll(); }, 2);
  for (const char* line : {"key 30 up", "key 42 up", "button 272 up"})
    EXPECT_NE(std::find(released.begin(), released.end(), line), released.end()) << line;
  EXPECT_TRUE(t.injector.HeldKeys().empty());
  EXPECT_TRUE(t.injector.HeldButtons().empty());

  t.injector.InjectKey(Key('A', 0x1E, false));
  t.Pump([&] { return !t.server.seen.empty(); });
  t.server.DisconnectClient();
  EXPECT_TRUE(t.Pump([&] { return !t.disconnected.empty(); }));
  EXPECT_FALSE(t.injector.Connected());
  EXPECT_TRUE(t.injector.HeldKeys().empty());
  EXPECT_EQ(t.injector.KeysDown({'A'}), std::vector<bool>{false});
  EXPECT_FALSE(t.injector.InjectKey(Key('B', 0x30, false)));
  EXPECT_FALSE(t.injector.InjectMouse(Mouse(wire::MouseEventMove, 1, 1)));
}

TEST(EiInjector, AHostileServersKeymapsAndRegionsAreNotTrusted) {
  const struct {
    const char* name;
    EisOptions::Keymap keymap;
    bool logged;
  } keymaps[] = {
      {"no keymap", EisOptions::Keymap::None, true},
      {"not a keymap", EisOptions::Keymap::Garbage, true},
      {"larger than a keymap may be", EisOptions::Keymap::Huge, true},
      {"larger than its file", EisOptions::Keymap::LongerThanFile, true},
  };
  for (const auto& c : keymaps) {
    SCOPED_TRACE(c.name);
    EisOptions options;
    options.keymap = c.keymap;
    Injection t(options);
    EXPECT_EQ(!t.log.empty(), c.logged);
    // Keys still go by a plain US map.
    EXPECT_EQ(t.Seen([&] { t.injector.InjectKey(Key('Z', 0, false)); }), (Lines{"key 44 down", "frame"}));
  }

  EisOptions flat;
  flat.regions = {{0, 0, 0, 0}, {4000000000u, 0, 100, 100}, {0, 0, 100000, 100000}};
  Injection t(flat);
  EXPECT_FALSE(t.injector.InjectMouse(Mouse(wire::MouseEventMove | wire::MouseEventAbsolute, 100, 100)));
  EXPECT_EQ(t.Seen([&] { t.injector.InjectMouse(Mouse(wire::MouseEventMove, 2, 2)); }), (Lines{"motion 2 2", "frame"}));
}

}  // namespace
}  // namespace tandrel::platform::wayland
