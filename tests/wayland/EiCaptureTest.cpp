// The capture against a real EIS server: the server's events in, raw input out.
#include <gtest/gtest.h>
#include <libeis.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/wayland/EiCapture.h"
#include "wayland/EisServer.h"

namespace tandrel::platform::wayland {
namespace {

using testing::EisOptions;
using testing::EisServer;

// One delivered input as a line, so that a table can name what is expected.
std::string Describe(const RawInput& input) {
  char text[96];
  if (input.kind == RawInput::Kind::Keyboard)
    snprintf(text, sizeof text, "key %02X%s%s vk %02X", input.keyboard.makeCode,
             (input.keyboard.flags & RawKeyboard::E0) != 0 ? " E0" : "",
             (input.keyboard.flags & RawKeyboard::Break) != 0 ? " up" : "", input.keyboard.virtualKey);
  else if (input.mouse.buttonFlags == RawMouse::Wheel || input.mouse.buttonFlags == RawMouse::HWheel)
    snprintf(text, sizeof text, "%s %d", input.mouse.buttonFlags == RawMouse::Wheel ? "wheel" : "hwheel",
             input.mouse.buttonData);
  else if (input.mouse.buttonFlags != 0)
    snprintf(text, sizeof text, "buttons %04X", input.mouse.buttonFlags);
  else
    snprintf(text, sizeof text, "%s %d %d", input.mouse.absolute ? "at" : "move", input.mouse.lastX, input.mouse.lastY);
  return text;
}

using Lines = std::vector<std::string>;

struct Capture {
  explicit Capture(EisOptions options = {})
      : server(std::move(options)),
        capture({[this](const RawInput& input) { seen.push_back(Describe(input)); },
                 [this] { events.push_back("started"); }, [this] { events.push_back("stopped"); },
                 [this](const std::string& reason) { disconnected = reason; },
                 [this](const std::string& line) { log.push_back(line); }}) {
    EXPECT_TRUE(capture.Connect(server.AddClient()));
    EXPECT_TRUE(Pump([this] { return server.pointer && server.absolute && server.keyboard; }));
    // The devices reach the capture before it is sent anything.
    Pump([] { return false; }, std::chrono::milliseconds(50));
  }
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    return server.Pump([this] { return capture.Fd(); }, [this] { capture.Dispatch(); }, done, limit);
  }
  // What the capture delivers of one frame the server sends on `device`.
  Lines Seen(eis_device* device, const std::function<void(eis_device*)>& send, std::size_t count = 1) {
    seen.clear();
    server.Frame(device, send);
    Pump([&] { return seen.size() >= count; }, std::chrono::milliseconds(count == 0 ? 100 : 2000));
    return seen;
  }
  EisServer server;
  EiCapture capture;
  Lines seen, events, log;
  std::string disconnected;
};

TEST(EiCapture, TheServersEventsBecomeTheRawInputOfTheRecords) {
  Capture t;
  t.server.StartEmulating(t.server.keyboard);
  t.server.StartEmulating(t.server.pointer);
  t.server.StartEmulating(t.server.absolute);
  const auto key = [](unsigned code, bool press) {
    return [=](eis_device* d) { eis_device_keyboard_key(d, code, press); };
  };
  const auto motion = [](double x, double y) { return [=](eis_device* d) { eis_device_pointer_motion(d, x, y); }; };
  const auto button = [](unsigned code, bool press) {
    return [=](eis_device* d) { eis_device_button_button(d, code, press); };
  };
  const struct {
    const char* name;
    eis_device* device;
    std::function<void(eis_device*)> send;
    Lines seen;
  } cases[] = {
      {"A", t.server.keyboard, key(KEY_A, true), {"key 1E vk 41"}},
      {"A up", t.server.keyboard, key(KEY_A, false), {"key 1E up vk 41"}},
      {"right Ctrl", t.server.keyboard, key(KEY_RIGHTCTRL, true), {"key 1D E0 vk 11"}},
      {"right Ctrl up", t.server.keyboard, key(KEY_RIGHTCTRL, false), {"key 1D E0 up vk 11"}},
      {"Up arrow", t.server.keyboard, key(KEY_UP, true), {"key 48 E0 vk 26"}},
      {"Up arrow up", t.server.keyboard, key(KEY_UP, false), {"key 48 E0 up vk 26"}},
      {"keypad 8, Num Lock off", t.server.keyboard, key(KEY_KP8, true), {"key 48 vk 26"}},
      {"keypad 8 up", t.server.keyboard, key(KEY_KP8, false), {"key 48 up vk 26"}},
      {"motion", t.server.pointer, motion(3.5, -2), {"move 3 -2"}},
      {"motion, the half pixel left over", t.server.pointer, motion(0.5, 0), {"move 1 0"}},
      {"left", t.server.pointer, button(BTN_LEFT, true), {"buttons 0001"}},
      {"left up", t.server.pointer, button(BTN_LEFT, false), {"buttons 0002"}},
      {"right", t.server.pointer, button(BTN_RIGHT, true), {"buttons 0004"}},
      {"middle", t.server.pointer, button(BTN_MIDDLE, true), {"buttons 0010"}},
      {"side (X1)", t.server.pointer, button(BTN_SIDE, true), {"buttons 0040"}},
      {"extra (X2)", t.server.pointer, button(BTN_EXTRA, true), {"buttons 0100"}},
      {"a notch down", t.server.pointer, [](eis_device* d) { eis_device_scroll_discrete(d, 0, 120); }, {"wheel -120"}},
      {"a notch right", t.server.pointer, [](eis_device* d) { eis_device_scroll_discrete(d, 120, 0); }, {"hwheel 120"}},
      {"smooth, a notch up", t.server.pointer, [](eis_device* d) { eis_device_scroll_delta(d, 0, -10); }, {"wheel 120"}},
      {"a notch sent both ways counts once", t.server.pointer,
       [](eis_device* d) {
         eis_device_scroll_discrete(d, 0, 120);
         eis_device_scroll_delta(d, 0, 10);
       },
       {"wheel -120"}},
      {"absolute, the middle", t.server.absolute,
       [](eis_device* d) { eis_device_pointer_motion_absolute(d, 639.5, 359.5); }, {"at 32768 32768"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.Seen(c.device, c.send), c.seen);
  }
  // Parts of a notch pass on as parts (120 a notch, as a high-resolution wheel gives
  // them); what is under 1/120 of a notch waits for the rest.
  EXPECT_EQ(t.Seen(t.server.pointer, [](eis_device* d) { eis_device_scroll_delta(d, 0, 5); }), Lines{"wheel -60"});
  EXPECT_EQ(t.Seen(t.server.pointer, [](eis_device* d) { eis_device_scroll_delta(d, 0, 0.05); }, 0), Lines{});
  EXPECT_EQ(t.Seen(t.server.pointer, [](eis_device* d) { eis_device_scroll_delta(d, 0, 0.05); }), Lines{"wheel -1"});
  EXPECT_EQ(t.events, Lines{"started"});
}

TEST(EiCapture, TheKeypadFollowsNumLockAsTheServerReportsIt) {
  Capture t;
  t.server.StartEmulating(t.server.keyboard);
  // Num Lock is Mod2 in the map the server made, the fifth modifier.
  eis_device_keyboard_send_xkb_modifiers(t.server.keyboard, 0, 0, 1u << 4, 0);
  EXPECT_EQ(t.Seen(t.server.keyboard, [](eis_device* d) { eis_device_keyboard_key(d, KEY_KP8, true); }),
            Lines{"key 48 vk 68"});
  EXPECT_EQ(t.capture.KeysDown({0x68, 0x26}), (std::vector<bool>{true, false}));
}

TEST(EiCapture, WhatIsHeldIsLetGoWhenEmulationStopsTheDeviceGoesOrTheServerDisconnects) {
  const auto press = [](Capture& t) {
    t.server.StartEmulating(t.server.keyboard);
    t.server.StartEmulating(t.server.pointer);
    t.Seen(t.server.keyboard, [](eis_device* d) { eis_device_keyboard_key(d, KEY_LEFTSHIFT, true); });
    t.Seen(t.server.pointer, [](eis_device* d) { eis_device_button_button(d, BTN_LEFT, true); });
    EXPECT_EQ(t.capture.HeldKeys(), std::vector<unsigned>{KEY_LEFTSHIFT});
    EXPECT_EQ(t.capture.HeldButtons(), std::vector<unsigned>{BTN_LEFT});
    EXPECT_EQ(t.capture.KeysDown({0x10}), std::vector<bool>{true});
    t.seen.clear();
  };
  const struct {
    const char* name;
    std::function<void(Capture&)> end;
    bool disconnects;
  } cases[] = {
      {"emulation stops", [](Capture& t) {
         eis_device_stop_emulating(t.server.keyboard);
         eis_device_stop_emulating(t.server.pointer);
       }, false},
      {"the devices are removed mid-press", [](Capture& t) {
         t.server.Remove(t.server.keyboard);
         t.server.Remove(t.server.pointer);
       }, false},
      {"the server disconnects", [](Capture& t) { t.server.DisconnectClient(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture t;
    press(t);
    c.end(t);
    EXPECT_TRUE(t.Pump([&] { return t.seen.size() >= 2; }));
    std::sort(t.seen.begin(), t.seen.end());
    EXPECT_EQ(t.seen, (Lines{"buttons 0002", "key 2A up vk 10"}));
    EXPECT_TRUE(t.capture.HeldKeys().empty());
    EXPECT_TRUE(t.capture.HeldButtons().empty());
    EXPECT_EQ(t.events, (Lines{"started", "stopped"}));
    EXPECT_EQ(!t.disconnected.empty(), c.disconnects);
    EXPECT_EQ(t.capture.Connected(), !c.disconnects);
  }
}

TEST(EiCapture, AHostileServersKeymapsAndEventsChangeNothingDangerous) {
  for (const auto keymap : {EisOptions::Keymap::None, EisOptions::Keymap::Garbage, EisOptions::Keymap::Huge,
                            EisOptions::Keymap::LongerThanFile}) {
    SCOPED_TRACE(static_cast<int>(keymap));
    EisOptions options;
    options.keymap = keymap;
    Capture t(options);
    EXPECT_EQ(t.log.size(), 1u);
    t.server.StartEmulating(t.server.keyboard);
    // Keys are read as on a US keyboard.
    EXPECT_EQ(t.Seen(t.server.keyboard, [](eis_device* d) { eis_device_keyboard_key(d, KEY_Q, true); }),
              Lines{"key 10 vk 51"});
  }

  EisOptions flat;
  flat.regions = {{0, 0, 0, 0}};
  Capture t(flat);
  t.server.StartEmulating(t.server.absolute);
  t.server.StartEmulating(t.server.keyboard);
  t.server.StartEmulating(t.server.pointer);
  // No usable region: absolute positions mean nothing. Keys beyond any keyboard's, and
  // motion that is no number, are left out.
  EXPECT_EQ(t.Seen(t.server.absolute, [](eis_device* d) { eis_device_pointer_motion_absolute(d, 5, 5); }, 0), Lines{});
  EXPECT_EQ(t.Seen(t.server.keyboard, [](eis_device* d) { eis_device_keyboard_key(d, 0xFFFFFFF0u, true); }, 0), Lines{});
  EXPECT_EQ(t.Seen(t.server.pointer, [](eis_device* d) { eis_device_pointer_motion(d, std::nan(""), HUGE_VAL); }, 0), Lines{});
  EXPECT_TRUE(t.capture.HeldKeys().empty());
  EXPECT_EQ(t.Seen(t.server.pointer, [](eis_device* d) { eis_device_pointer_motion(d, 1, 1); }), Lines{"move 1 1"});
}

TEST(EiCapture, AConnectionEndedByTheServerMayBeMadeAnewFromItsHandler) {
  EisServer first, second;
  Lines seen;
  EiCapture* self = nullptr;
  EiCapture capture({[&](const RawInput& input) { seen.push_back(Describe(input)); }, {}, {},
                     [&](const std::string&) { EXPECT_TRUE(self->Connect(second.AddClient())); }, {}});
  self = &capture;
  ASSERT_TRUE(capture.Connect(first.AddClient()));
  const auto fd = [&] { return capture.Fd(); };
  const auto dispatch = [&] { capture.Dispatch(); };
  ASSERT_TRUE(first.Pump(fd, dispatch, [&] { return first.keyboard != nullptr; }));
  first.DisconnectClient();
  ASSERT_TRUE(second.Pump(fd, [&] { first.Dispatch(); dispatch(); }, [&] { return second.keyboard != nullptr; }));
  EXPECT_TRUE(capture.Connected());
  second.Pump(fd, dispatch, [] { return false; }, std::chrono::milliseconds(50));
  second.StartEmulating(second.keyboard);
  second.Frame(second.keyboard, [](eis_device* d) { eis_device_keyboard_key(d, KEY_A, true); });
  EXPECT_TRUE(second.Pump(fd, dispatch, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen, Lines{"key 1E vk 41"});
}

}  // namespace
}  // namespace tandrel::platform::wayland
