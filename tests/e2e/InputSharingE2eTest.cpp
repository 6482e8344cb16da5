// One mouse and one keyboard across two X displays: a server and a client on its right,
// each a process on its own virtual screen, driven with XTest as a person's devices would
// be, and watched through the raw events each X server sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "e2e/Harness.h"
#include "support/FreePort.h"

namespace tandrel::e2e {
namespace {

constexpr int Width = ConnectedPair::Width;
constexpr int Height = ConnectedPair::Height;

std::string Printable(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "U+" + std::to_string(c) + " ";
  return out;
}

class InputSharingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = pair.Start();
    ASSERT_TRUE(problem.empty()) << problem;
    clientWatch = std::make_unique<RawWatcher>(clientDisplay.Name());
    serverWatch = std::make_unique<RawWatcher>(serverDisplay.Name());
  }

  // The server's user pushes the pointer against its right edge: the server forwards.
  void CrossFromServer() {
    MoveTo(serverDisplay, Width / 2, Height / 2);
    std::this_thread::sleep_for(150ms);  // past the hold-off of any earlier switch
    MoveTo(serverDisplay, Width - 1, Height / 2);
    ASSERT_TRUE(WaitFor([&] { return OverlayShown(serverDisplay); }, 5s)) << "the server did not hand over";
    ASSERT_TRUE(WaitUntilForwarding(serverDisplay, clientDisplay)) << "the server's input did not reach the client";
  }

  ConnectedPair pair;
  VirtualDisplay& serverDisplay = pair.serverDisplay;
  VirtualDisplay& clientDisplay = pair.clientDisplay;
  std::unique_ptr<Program>& server = pair.server;
  std::unique_ptr<Program>& client = pair.client;
  std::unique_ptr<RawWatcher> clientWatch;
  std::unique_ptr<RawWatcher> serverWatch;
};

TEST_F(InputSharingE2e, ThePointerCrossesBothWaysAndKeysButtonsAndWheelArrive) {
  MoveTo(clientDisplay, 500, 300);
  CrossFromServer();
  EXPECT_FALSE(OverlayShown(clientDisplay));

  // The server's mouse drives the client's pointer.
  const auto start = Pointer(clientDisplay);
  for (int i = 0; i < 10; ++i) MoveBy(serverDisplay, 7, 3);
  EXPECT_TRUE(WaitFor([&] { return Pointer(clientDisplay) == std::array<int, 2>{start[0] + 70, start[1] + 30}; }))
      << Pointer(clientDisplay)[0] << "," << Pointer(clientDisplay)[1];

  // Keys typed on the server arrive on the client as the same keys.
  clientWatch->Drain();
  const KeyCode a = XKeysymToKeycode(clientDisplay.X(), XK_a);
  Key(serverDisplay, XK_a, true);
  Key(serverDisplay, XK_a, false);
  EXPECT_TRUE(clientWatch->WaitFor([&](const RawWatcher::Event& e) { return e.type == XI_RawKeyRelease && e.detail == a; }));
  // A click and one wheel notch.
  clientWatch->Drain();
  Button(serverDisplay, 1, true);
  Button(serverDisplay, 1, false);
  EXPECT_TRUE(clientWatch->WaitFor([](const RawWatcher::Event& e) { return e.type == XI_RawButtonRelease && e.detail == 1; }));
  clientWatch->Drain();
  Button(serverDisplay, 4, true);
  Button(serverDisplay, 4, false);
  int notches = 0;
  WaitFor([&] {
    for (const auto& e : clientWatch->Drain()) notches += e.type == XI_RawButtonPress && e.detail == 4;
    return false;
  }, 600ms);
  EXPECT_EQ(notches, 1) << "one wheel notch, not two";

  // The server's mouse carries the client's pointer onto the client's left edge: the
  // client goes Shaded and hands the focus back; the server's pointer enters at its right.
  // (A move made after the hand-back would move the server's own pointer, so each move
  // waits to see whether it was the last.)
  for (int i = 0; i < 40 && OverlayShown(serverDisplay) && !OverlayShown(clientDisplay); ++i) {
    MoveBy(serverDisplay, -40, 0);
    WaitFor([&] { return OverlayShown(clientDisplay) || !OverlayShown(serverDisplay); }, 80ms);
  }
  ASSERT_TRUE(WaitFor([&] { return OverlayShown(clientDisplay); })) << "the client did not hand back";
  EXPECT_TRUE(WaitFor([&] { return !OverlayShown(serverDisplay); }));
  const auto entered = Pointer(serverDisplay);
  EXPECT_GE(entered[0], Width - 10) << entered[0];
  EXPECT_LT(entered[0], Width);
  // The client's own user touches the mouse: the shade goes, nothing is sent.
  MoveBy(clientDisplay, 1, 1);
  EXPECT_TRUE(WaitFor([&] { return !OverlayShown(clientDisplay); }));

  // The other way: the client's user crosses to the server and drives it.
  MoveTo(clientDisplay, 200, 300);
  std::this_thread::sleep_for(150ms);  // past the hold-off of the last switch
  MoveTo(clientDisplay, 0, 300);
  ASSERT_TRUE(WaitFor([&] { return OverlayShown(clientDisplay); })) << "the client did not hand over";
  ASSERT_TRUE(WaitUntilForwarding(clientDisplay, serverDisplay)) << "the client's input did not reach the server";
  const auto serverStart = Pointer(serverDisplay);
  for (int i = 0; i < 5; ++i) MoveBy(clientDisplay, -10, 0);
  EXPECT_TRUE(WaitFor([&] { return Pointer(serverDisplay)[0] == serverStart[0] - 50; }))
      << Pointer(serverDisplay)[0] << " from " << serverStart[0];
  for (int i = 0; i < 40 && OverlayShown(clientDisplay) && !OverlayShown(serverDisplay); ++i) {
    MoveBy(clientDisplay, 40, 0);
    WaitFor([&] { return OverlayShown(serverDisplay) || !OverlayShown(clientDisplay); }, 80ms);
  }
  ASSERT_TRUE(WaitFor([&] { return OverlayShown(serverDisplay); })) << "the server did not hand back";
  EXPECT_TRUE(WaitFor([&] { return !OverlayShown(clientDisplay); }));
  EXPECT_LE(Pointer(clientDisplay)[0], 10) << Pointer(clientDisplay)[0];
  // The server's shade goes at a touch of its own mouse too, although the same overlay
  // held the grabs (and took no motion) while the server forwarded.
  MoveBy(serverDisplay, 1, 1);
  EXPECT_TRUE(WaitFor([&] { return !OverlayShown(serverDisplay); })) << "a local move did not lift the shade";
}

// Shift held while the pointer crosses: released on the computer it leaves, held on the
// one it enters, so the next key typed there is a capital; and let go with the key.
TEST_F(InputSharingE2e, AModifierHeldWhileCrossingIsReleasedHereAndHeldThere) {
  Key(serverDisplay, XK_Shift_L, true);
  ASSERT_TRUE(KeyDown(serverDisplay, XK_Shift_L));
  CrossFromServer();
  EXPECT_TRUE(WaitFor([&] { return !KeyDown(serverDisplay, XK_Shift_L); }));
  EXPECT_TRUE(WaitFor([&] { return KeyDown(clientDisplay, XK_Shift_L); })) << "Shift did not come along";
  Key(serverDisplay, XK_Shift_L, false);
  EXPECT_TRUE(WaitFor([&] { return !KeyDown(clientDisplay, XK_Shift_L); }));
}

// The first crossing after connecting puts the client's pointer at its edge facing the
// server, at the height the server's pointer had.
TEST_F(InputSharingE2e, TheFirstCrossingPlacesThePointerAtTheFacingEdge) {
  MoveTo(clientDisplay, 600, 100);
  CrossFromServer();
  const auto entered = Pointer(clientDisplay);
  EXPECT_LE(entered[0], 10) << entered[0];
  EXPECT_NEAR(entered[1], Height / 2, 3);
}

// A key of the server's keyboard held long enough to repeat on the client, and the
// server's mouse carries the client's pointer back over the edge: the key comes up on the
// client and stays up.
TEST_F(InputSharingE2e, AKeyRepeatingWhileThePointerReturnsIsLeftUp) {
  CrossFromServer();
  Key(serverDisplay, XK_b, true);
  ASSERT_TRUE(WaitFor([&] { return KeyDown(clientDisplay, XK_b); })) << "the key did not arrive";
  std::this_thread::sleep_for(900ms);  // past the repeat delay: the server sends repeats
  for (int i = 0; i < 60 && OverlayShown(serverDisplay) && !OverlayShown(clientDisplay); ++i) {
    MoveBy(serverDisplay, -40, 0);
    WaitFor([&] { return OverlayShown(clientDisplay) || !OverlayShown(serverDisplay); }, 80ms);
  }
  ASSERT_TRUE(WaitFor([&] { return OverlayShown(clientDisplay); })) << "the client did not hand back";
  EXPECT_TRUE(WaitFor([&] { return !KeyDown(clientDisplay, XK_b); }, 2s));
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(KeyDown(clientDisplay, XK_b)) << "pressed again after the hand-back";
  Key(serverDisplay, XK_b, false);
}

TEST_F(InputSharingE2e, ALostConnectionLeavesNoKeyDown) {
  CrossFromServer();
  Key(serverDisplay, XK_b, true);
  ASSERT_TRUE(WaitFor([&] { return KeyDown(clientDisplay, XK_b); })) << "the key did not arrive";
  server->Process().Signal(SIGKILL);  // the server computer is gone, the key still held there
  ASSERT_TRUE(client->WaitForLine("Disconnected", 40s)) << client->Output();
  EXPECT_TRUE(WaitFor([&] { return !KeyDown(clientDisplay, XK_b); }, 2s));
}

// Text typed by a tool on the forwarding side (it gives each character the layout lacks a
// spare key code for a moment): every character arrives, those of no key of the sending
// keyboard too; typed over there on the keys of its layout (German), or where that lacks
// them (US) on spare keys of its own.
TEST_F(InputSharingE2e, TextTypedByAToolArrivesWhole) {
  CrossFromServer();
  for (const char* layout : {"de", "us"}) {
    SCOPED_TRACE(layout);
    const std::string setLayout = std::string("setxkbmap -display ") + clientDisplay.Name() + " -layout " + layout;
    ASSERT_EQ(std::system(setLayout.c_str()), 0) << setLayout;
    TypedText typed(clientDisplay.Name());
    // The tool gives a spare key its character only for the moment of typing it (12 ms a
    // character by default): a receiver of the key that lags further behind, as on a
    // machine running the suite in parallel, finds the key empty again, as any program on
    // that display would. The tool's --delay gives it a little more time.
    const std::string command =
        "DISPLAY=" + serverDisplay.Name() + " LC_ALL=C.UTF-8 xdotool type --delay 40 'Grüße €'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(WaitFor([&] { return typed.Text() == U"Grüße €"; }, 5s)) << Printable(typed.Text());
    EXPECT_FALSE(typed.altSeen);
  }
  // The spare keys the client typed on are empty again a moment later, and nothing is down.
  EXPECT_TRUE(WaitFor([&] {
    int perKey = 0, low = 0, high = 0;
    XDisplayKeycodes(clientDisplay.X(), &low, &high);
    KeySym* map = XGetKeyboardMapping(clientDisplay.X(), low, high - low + 1, &perKey);
    bool typable = false;
    for (int i = 0; i < (high - low + 1) * perKey; ++i)
      typable = typable || map[i] == XK_udiaeresis || map[i] == XK_ssharp || map[i] == XK_EuroSign;
    XFree(map);
    return !typable;
  }, 5s)) << "the client's keyboard map was left changed";
  char keys[32];
  XQueryKeymap(clientDisplay.X(), keys);
  EXPECT_TRUE(std::all_of(std::begin(keys), std::end(keys), [](char bits) { return bits == 0; }));
}

// A German layout on both sides: AltGr on its key of its own (92, which has no scan code)
// picks the third level over there, and is not an Alt.
TEST_F(InputSharingE2e, AltGrOnItsOwnKeyArrivesAsAltGr) {
  for (VirtualDisplay* display : {&serverDisplay, &clientDisplay}) {
    const std::string command = "setxkbmap -display " + display->Name() + " -layout de";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  CrossFromServer();
  TypedText typed(clientDisplay.Name());
  constexpr KeyCode AltGr = 92;
  ASSERT_EQ(XkbKeycodeToKeysym(serverDisplay.X(), AltGr, 0, 0), XK_ISO_Level3_Shift);
  XTestFakeKeyEvent(serverDisplay.X(), AltGr, True, CurrentTime);
  Tap(serverDisplay, XK_q);
  Tap(serverDisplay, XK_e);
  XTestFakeKeyEvent(serverDisplay.X(), AltGr, False, CurrentTime);
  XSync(serverDisplay.X(), False);
  EXPECT_TRUE(WaitFor([&] { return typed.Text() == U"@€"; }, 5s)) << Printable(typed.Text());
  EXPECT_FALSE(typed.altSeen);
}

}  // namespace
}  // namespace tandrel::e2e
