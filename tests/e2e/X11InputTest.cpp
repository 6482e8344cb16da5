// X11Input on a private Xvfb display: what it injects comes back through its own raw
// capture as the events a Windows driver would report, also while another client grabs
// the keyboard and the pointer; the pointer lands where absolute records put it.
#include "platform/linux/x11/X11Input.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <tuple>

#include "e2e/Harness.h"
#include "input/KeyMap.h"

namespace tandrel::e2e {
namespace {

using platform::RawInput;
using platform::RawKeyboard;
using platform::RawMouse;
using platform::linux_desktop::PointerDeviceClasses;
using platform::linux_desktop::PointerEventMapper;
using platform::linux_desktop::X11Input;

// A raw event in a form that compares and prints.
struct Seen {
  char kind;  // 'm' mouse, 'k' key
  bool absolute = false;
  int x = 0, y = 0;          // mouse movement, or key: make code, virtual key
  int flags = 0, data = 0;   // button flags and data, or key flags
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.kind << "{abs " << s.absolute << ", " << s.x << ", " << s.y << ", flags 0x" << std::hex
             << s.flags << std::dec << ", data " << s.data << "}";
}

Seen Move(int x, int y) { return {'m', false, x, y}; }
Seen Buttons(int flags, int data = 0) { return {'m', false, 0, 0, flags, data}; }
Seen Key(int makeCode, int flags, int virtualKey) { return {'k', false, makeCode, virtualKey, flags}; }

Seen ToSeen(const RawMouse& m) { return {'m', m.absolute, m.lastX, m.lastY, m.buttonFlags, m.buttonData}; }
Seen ToSeen(const RawInput& input) {
  if (input.kind == RawInput::Kind::Keyboard)
    return Key(input.keyboard.makeCode, input.keyboard.flags, input.keyboard.virtualKey);
  return ToSeen(input.mouse);
}

wire::MouseRecord Mouse(std::uint32_t flags, std::int32_t dx = 0, std::int32_t dy = 0, std::int32_t data = 0) {
  return {flags, dx, dy, data};
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.Ready()) << "Xvfb did not start";
    // This computer's pointer accelerates nothing, so that what is injected comes back as
    // it was sent; X11Input reads the setting at its first relative move.
    SetPointerControl(1, 1, 0);
    input_ = std::make_unique<X11Input>(display_.Name());
    ASSERT_TRUE(input_->Connected());
    ASSERT_TRUE(input_->StartCapture([this](const RawInput& raw) { seen_.push_back(ToSeen(raw)); }));
  }

  // What capture has reported since the last call: waits on the socket for at least
  // `atLeast` events, then makes a round trip so that whatever the server generated
  // before it has arrived too.
  std::vector<Seen> Captured(std::size_t atLeast = 0) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    input_->Dispatch();
    while (seen_.size() < atLeast && std::chrono::steady_clock::now() < end) {
      pollfd watch{input_->Fd(), POLLIN, 0};
      poll(&watch, 1, 100);
      input_->Dispatch();
    }
    int x = 0, y = 0;
    input_->PointerPosition(x, y);
    input_->Dispatch();
    return std::exchange(seen_, {});
  }

  void PressAndRelease(const wire::KeyRecord& key) {
    input_->InjectKey(key);
    wire::KeyRecord up = key;
    up.KeyFlags |= wire::KeyEventKeyUp;
    input_->InjectKey(up);
  }

  void SetPointerControl(int numerator, int denominator, int threshold) {
    XChangePointerControl(display_.X(), True, True, numerator, denominator, threshold);
    XSync(display_.X(), False);
  }

  std::pair<int, int> Pointer() {
    int x = -1, y = -1;
    EXPECT_TRUE(input_->PointerPosition(x, y));
    return {x, y};
  }

  VirtualDisplay display_;
  std::unique_ptr<X11Input> input_;
  std::vector<Seen> seen_;
};

TEST_F(X11InputTest, PointerGoesWhereItIsPutWithoutARawEvent) {
  input_->SetPointerPosition(300, 200);
  EXPECT_EQ(Pointer(), std::pair(300, 200));
  input_->SetPointerPosition(1365, 0);
  EXPECT_EQ(Pointer(), std::pair(1365, 0));
  EXPECT_EQ(Captured(), std::vector<Seen>{});
}

TEST_F(X11InputTest, RelativeMovesComeBackRelativeAndAreNotAccelerated) {
  input_->SetPointerPosition(500, 400);
  input_->InjectMouse(Mouse(wire::MouseEventMove, 3, -2));
  EXPECT_EQ(Captured(1), std::vector<Seen>{Move(3, -2)});
  EXPECT_EQ(Pointer(), std::pair(503, 398));
  // Far past any threshold: with no acceleration set here the pointer still moves 1:1.
  input_->InjectMouse(Mouse(wire::MouseEventMove, 40, 30));
  EXPECT_EQ(Captured(1), std::vector<Seen>{Move(40, 30)});
  EXPECT_EQ(Pointer(), std::pair(543, 428));
}

TEST_F(X11InputTest, RelativeMovesGetThisComputersPointerAcceleration) {
  // No pointer library on Xvfb: the X pointer control rules. Twice as far for a move of 4
  // pixels or more; the server adds nothing of its own to faked motion.
  SetPointerControl(2, 1, 4);
  input_->SetPointerPosition(500, 400);
  for (int i = 0; i < 10; ++i) input_->InjectMouse(Mouse(wire::MouseEventMove, 1, 1));
  EXPECT_EQ(Pointer(), std::pair(510, 410));
  for (int i = 0; i < 5; ++i) input_->InjectMouse(Mouse(wire::MouseEventMove, 2, 2));
  EXPECT_EQ(Pointer(), std::pair(530, 430));
  // Absolute moves are positions: never accelerated.
  input_->InjectMouse(Mouse(wire::MouseEventMove | wire::MouseEventAbsolute, 32768, 32768));
  EXPECT_EQ(Pointer(), std::pair(683, 384));
}

TEST_F(X11InputTest, EachButtonComesBackAsItsRawBit) {
  const struct {
    std::uint32_t flags;
    std::int32_t data;
    std::uint16_t raw;
  } cases[] = {
      {wire::MouseEventLeftDown, 0, RawMouse::LeftDown},     {wire::MouseEventLeftUp, 0, RawMouse::LeftUp},
      {wire::MouseEventRightDown, 0, RawMouse::RightDown},   {wire::MouseEventRightUp, 0, RawMouse::RightUp},
      {wire::MouseEventMiddleDown, 0, RawMouse::MiddleDown}, {wire::MouseEventMiddleUp, 0, RawMouse::MiddleUp},
      {wire::MouseEventXDown, 1, RawMouse::Button4Down},     {wire::MouseEventXUp, 1, RawMouse::Button4Up},
      {wire::MouseEventXDown, 2, RawMouse::Button5Down},     {wire::MouseEventXUp, 2, RawMouse::Button5Up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    input_->InjectMouse(Mouse(c.flags, 0, 0, c.data));
    EXPECT_EQ(Captured(1), std::vector<Seen>{Buttons(c.raw)});
  }
  // A move with a press arrives as the move, then the press.
  input_->InjectMouse(Mouse(wire::MouseEventMove | wire::MouseEventLeftDown, 2, 1));
  EXPECT_EQ(Captured(2), (std::vector<Seen>{Move(2, 1), Buttons(RawMouse::LeftDown)}));
}

TEST_F(X11InputTest, AWheelNotchComesBackOnceAndPartsOfNotchesAddUp) {
  const struct {
    std::uint32_t flags;
    std::int32_t data;
    Seen back;
  } notches[] = {
      {wire::MouseEventWheel, 120, Buttons(RawMouse::Wheel, 120)},
      {wire::MouseEventWheel, -120, Buttons(RawMouse::Wheel, -120)},
      {wire::MouseEventHWheel, 120, Buttons(RawMouse::HWheel, 120)},
      {wire::MouseEventHWheel, -120, Buttons(RawMouse::HWheel, -120)},
      {wire::MouseEventWheel, 240, Buttons(RawMouse::Wheel, 120)},  // two notches: two turns
  };
  for (const auto& n : notches) {
    SCOPED_TRACE(n.data);
    input_->InjectMouse(Mouse(n.flags, 0, 0, n.data));
    const std::vector<Seen> back = Captured(1);
    EXPECT_EQ(back, std::vector<Seen>(std::abs(n.data) / 120, n.back));
  }
  // A high-resolution wheel: a quarter notch at a time turns once the notch is full.
  for (int part = 0; part < 3; ++part) input_->InjectMouse(Mouse(wire::MouseEventWheel, 0, 0, 30));
  EXPECT_EQ(Captured(), std::vector<Seen>{});
  input_->InjectMouse(Mouse(wire::MouseEventWheel, 0, 0, 30));
  EXPECT_EQ(Captured(1), std::vector<Seen>{Buttons(RawMouse::Wheel, 120)});
  // Turning back drops the part-notch instead of cancelling against it.
  input_->InjectMouse(Mouse(wire::MouseEventWheel, 0, 0, 60));
  input_->InjectMouse(Mouse(wire::MouseEventWheel, 0, 0, -60));
  input_->InjectMouse(Mouse(wire::MouseEventWheel, 0, 0, -60));
  EXPECT_EQ(Captured(1), std::vector<Seen>{Buttons(RawMouse::Wheel, -120)});
}

TEST_F(X11InputTest, AbsoluteMovesSpanTheDesktop) {
  const struct {
    std::uint32_t flags;
    std::int32_t dx, dy;
    std::pair<int, int> pixel;
  } cases[] = {
      {wire::MouseEventMove | wire::MouseEventAbsolute, 0, 0, {0, 0}},
      {wire::MouseEventMove | wire::MouseEventAbsolute | wire::MouseEventVirtualDesk, 65535, 65535, {1365, 767}},
      {wire::MouseEventMove | wire::MouseEventAbsolute, 32768, 16384, {683, 192}},  // 682.51, 191.75
      {wire::MouseEventMove | wire::MouseEventAbsolute, 99999, -5, {1365, 0}},      // clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dx);
    input_->InjectMouse(Mouse(c.flags, c.dx, c.dy));
    EXPECT_EQ(Pointer(), c.pixel);
  }
}

TEST_F(X11InputTest, KeysComeBackWithTheCodesAWindowsPeerSends) {
  using namespace input;
  const struct {
    const char* name;
    wire::KeyRecord record;  // as a Windows peer sends the key
    Seen back;               // what our capture reports for it (press)
  } keys[] = {
      {"A", {'A', 0x1E, 0, 0}, Key(0x1E, 0, 'A')},
      {"Z", {'Z', 0x2C, 0, 0}, Key(0x2C, 0, 'Z')},
      {"1", {'1', 0x02, 0, 0}, Key(0x02, 0, '1')},
      {"semicolon", {VkOem1, 0x27, 0, 0}, Key(0x27, 0, VkOem1)},
      {"slash", {VkOem2, 0x35, 0, 0}, Key(0x35, 0, VkOem2)},
      {"ISO key", {VkOem102, 0x56, 0, 0}, Key(0x56, 0, VkOem102)},
      {"F1", {VkF1, 0x3B, 0, 0}, Key(0x3B, 0, VkF1)},
      {"F12", {VkF1 + 11, 0x58, 0, 0}, Key(0x58, 0, VkF1 + 11)},
      {"Left", {VkLeft, 0x4B, 0, 1}, Key(0x4B, RawKeyboard::E0, VkLeft)},
      {"Up", {VkUp, 0x48, 0, 1}, Key(0x48, RawKeyboard::E0, VkUp)},
      {"Left Shift", {VkShift, 0x2A, 0, 0}, Key(0x2A, 0, VkShift)},
      {"Right Ctrl", {VkControl, 0x1D, 0, 1}, Key(0x1D, RawKeyboard::E0, VkControl)},
      {"Right Alt", {VkMenu, 0x38, 0, 1}, Key(0x38, RawKeyboard::E0, VkMenu)},
      {"keypad Enter", {VkReturn, 0x1C, 0, 1}, Key(0x1C, RawKeyboard::E0, VkReturn)},
      {"Insert", {VkInsert, 0x52, 0, 1}, Key(0x52, RawKeyboard::E0, VkInsert)},
      {"Delete", {VkDelete, 0x53, 0, 1}, Key(0x53, RawKeyboard::E0, VkDelete)},
      {"Left Windows", {VkLWin, 0x5B, 0, 1}, Key(0x5B, RawKeyboard::E0, VkLWin)},
      {"Menu", {VkApps, 0x5D, 0, 1}, Key(0x5D, RawKeyboard::E0, VkApps)},
      {"Print Screen", {VkSnapshot, 0x37, 0, 1}, Key(0x37, RawKeyboard::E0, VkSnapshot)},
      {"Pause", {VkPause, 0x1D, 0, 0}, Key(0x1D, 0, VkPause)},
      // Records of other senders: a sided code alone, a release with the sided code.
      {"Right Shift by VK only", {VkRShift, 0, 0, 0}, Key(0x36, 0, VkShift)},
      {"Right Ctrl sided", {VkRControl, 0x1D, 0, 1}, Key(0x1D, RawKeyboard::E0, VkControl)},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    PressAndRelease(k.record);
    Seen release = k.back;
    release.flags |= RawKeyboard::Break;
    EXPECT_EQ(Captured(2), (std::vector<Seen>{k.back, release}));
  }
}

TEST_F(X11InputTest, KeysFollowALayoutChangedWhileCapturing) {
  // Another client gives the key of A the letters of B, as a switch of layout does.
  Display* other = XOpenDisplay(display_.Name().c_str());
  ASSERT_NE(other, nullptr);
  const KeyCode a = XKeysymToKeycode(other, XK_a);
  int perKey = 0;
  KeySym* before = XGetKeyboardMapping(other, a, 1, &perKey);
  ASSERT_NE(before, nullptr);
  ASSERT_GE(perKey, 2);
  const std::vector<KeySym> was(before, before + perKey);
  XFree(before);
  std::vector<KeySym> now(was.size(), NoSymbol);
  now[0] = XK_b;
  now[1] = XK_B;
  XChangeKeyboardMapping(other, a, perKey, now.data(), 1);
  XSync(other, False);
  Captured();  // the mapping's events reach the capture's connection
  PressAndRelease({0, 0x1E, 0, 0});
  EXPECT_EQ(Captured(2), (std::vector<Seen>{Key(0x1E, 0, 'B'), Key(0x1E, RawKeyboard::Break, 'B')}));
  XChangeKeyboardMapping(other, a, perKey, const_cast<KeySym*>(was.data()), 1);
  XSync(other, False);
  Captured();
  PressAndRelease({0, 0x1E, 0, 0});
  EXPECT_EQ(Captured(2), (std::vector<Seen>{Key(0x1E, 0, 'A'), Key(0x1E, RawKeyboard::Break, 'A')}));
  XCloseDisplay(other);
}

// Events that arrive while a request waits for its reply are read with the reply and do not
// make the socket readable again; the loop hands them out before it sleeps, all and in order.
TEST_F(X11InputTest, EventsReadWithAReplyAreHandedOutBeforeTheLoopSleeps) {
  input_->SetPointerPosition(500, 400);
  Captured();
  std::vector<Seen> sent;
  for (int i = 1; i <= 20; ++i) {
    input_->InjectMouse(Mouse(wire::MouseEventMove, i % 5 + 1, -(i % 3) - 1));
    sent.push_back(Move(i % 5 + 1, -(i % 3) - 1));
  }
  PressAndRelease({'Z', 0x2C, 0, 0});
  sent.push_back(Key(0x2C, 0, 'Z'));
  sent.push_back(Key(0x2C, RawKeyboard::Break, 'Z'));
  // The server answers in order: by the reply, every event above has been read.
  int x = 0, y = 0;
  ASSERT_TRUE(input_->PointerPosition(x, y));
  pollfd watch{input_->Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&watch, 1, 50), 0) << "the events came with the reply, not after it";
  input_->DispatchQueued();
  EXPECT_EQ(std::exchange(seen_, {}), sent);
}

TEST_F(X11InputTest, TheKeypadFollowsNumLock) {
  using namespace input;
  const wire::KeyRecord keypad7{VkNumpad0 + 7, 0x47, 0, 0};
  PressAndRelease(keypad7);
  EXPECT_EQ(Captured(2), (std::vector<Seen>{Key(0x47, 0, VkHome), Key(0x47, RawKeyboard::Break, VkHome)}));
  PressAndRelease({VkNumLock, 0x45, 0, 0});
  EXPECT_EQ(Captured(2).size(), 2u);
  PressAndRelease(keypad7);
  EXPECT_EQ(Captured(2),
            (std::vector<Seen>{Key(0x47, 0, VkNumpad0 + 7), Key(0x47, RawKeyboard::Break, VkNumpad0 + 7)}));
}

TEST_F(X11InputTest, ARepeatedPressOfAHeldKeyIsLeftToTheServer) {
  const wire::KeyRecord a{'A', 0x1E, 0, 0};
  input_->InjectKey(a);
  input_->InjectKey(a);
  input_->InjectKey({'A', 0x1E, 0, wire::KeyEventKeyUp});
  EXPECT_EQ(Captured(2), (std::vector<Seen>{Key(0x1E, 0, 'A'), Key(0x1E, RawKeyboard::Break, 'A')}));
}

TEST_F(X11InputTest, KeysDownFollowsAnInjectedShift) {
  using namespace input;
  input_->InjectKey({VkLShift, 0x2A, 0, 0});
  Captured(1);
  EXPECT_EQ(input_->KeysDown({VkLShift, VkShift, VkRShift, VkLControl}), (std::vector<bool>{true, true, false, false}));
  input_->InjectKey({VkLShift, 0x2A, 0, wire::KeyEventKeyUp});
  Captured(1);
  EXPECT_EQ(input_->KeysDown({VkLShift, VkShift}), (std::vector<bool>{false, false}));
}

TEST_F(X11InputTest, CaptureSeesInputWhileAnotherClientGrabsIt) {
  Display* other = display_.X();
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 200, 200, 0, 0, 0);
  XMapWindow(other, window);
  XSync(other, False);
  ASSERT_TRUE(WaitFor([&] { return display_.IsShown(window); }));
  ASSERT_EQ(XGrabKeyboard(other, window, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  ASSERT_EQ(XGrabPointer(other, window, False, ButtonPressMask | PointerMotionMask, GrabModeAsync, GrabModeAsync,
                         0, 0, CurrentTime),
            GrabSuccess);
  XSync(other, False);

  PressAndRelease({'B', 0x30, 0, 0});
  input_->InjectMouse(Mouse(wire::MouseEventMove | wire::MouseEventRightDown, 5, 6));
  input_->InjectMouse(Mouse(wire::MouseEventRightUp));
  input_->InjectMouse(Mouse(wire::MouseEventWheel, 0, 0, -120));
  EXPECT_EQ(Captured(6), (std::vector<Seen>{Key(0x30, 0, 'B'), Key(0x30, RawKeyboard::Break, 'B'), Move(5, 6),
                                           Buttons(RawMouse::RightDown), Buttons(RawMouse::RightUp),
                                           Buttons(RawMouse::Wheel, -120)}));
  // The grabbing client got the key too: capture watched, it did not take.
  XEvent event;
  EXPECT_TRUE(WaitFor([&] { return XCheckTypedWindowEvent(other, window, KeyPress, &event) == True; }, 2s));
  XUngrabPointer(other, CurrentTime);
  XUngrabKeyboard(other, CurrentTime);
}

TEST_F(X11InputTest, NothingIsCapturedOnceCaptureStops) {
  input_->StopCapture();
  PressAndRelease({'A', 0x1E, 0, 0});
  input_->InjectMouse(Mouse(wire::MouseEventMove, 1, 1));
  EXPECT_EQ(Captured(), std::vector<Seen>{});
  ASSERT_TRUE(input_->StartCapture([this](const RawInput& raw) { seen_.push_back(ToSeen(raw)); }));
  input_->InjectMouse(Mouse(wire::MouseEventMove, 1, 1));
  EXPECT_EQ(Captured(1), std::vector<Seen>{Move(1, 1)});
}

// How pointer devices that Xvfb does not have report: scroll valuators, absolute axes,
// fractions of movement.
std::vector<Seen> Map(PointerEventMapper& mapper, std::vector<std::pair<int, double>> valuators) {
  std::vector<RawMouse> out;
  mapper.Motion(valuators, out);
  std::vector<Seen> seen;
  for (const RawMouse& m : out) seen.push_back(ToSeen(m));
  return seen;
}

std::vector<Seen> Press(PointerEventMapper& mapper, int button, bool emulated) {
  std::vector<RawMouse> out;
  mapper.Button(button, true, emulated, out);
  std::vector<Seen> seen;
  for (const RawMouse& m : out) seen.push_back(ToSeen(m));
  return seen;
}

TEST(X11InputPointerMapping, ScrollValuatorsTurnTheWheelAndEmulatedButtonsDoNot) {
  PointerDeviceClasses wheelMouse;
  wheelMouse.scrollAxes = {{2, false, 15}, {3, true, 15}};
  PointerEventMapper mapper(wheelMouse);
  EXPECT_EQ(Map(mapper, {{2, 15}}), std::vector<Seen>{Buttons(RawMouse::Wheel, -120)});  // one notch down
  EXPECT_EQ(Press(mapper, 5, true), std::vector<Seen>{});  // the server's button for that notch
  EXPECT_EQ(Map(mapper, {{3, -15}}), std::vector<Seen>{Buttons(RawMouse::HWheel, -120)});
  EXPECT_EQ(Press(mapper, 6, true), std::vector<Seen>{});
  // A high-resolution wheel: an eighth of a notch is 15 units of 1/120.
  EXPECT_EQ(Map(mapper, {{2, -1.875}}), std::vector<Seen>{Buttons(RawMouse::Wheel, 15)});
  // Less than 1/120 waits; movement and a turn in one event come as two.
  EXPECT_EQ(Map(mapper, {{2, -0.0625}}), std::vector<Seen>{});
  EXPECT_EQ(Map(mapper, {{0, 4}, {1, -1}, {2, -0.0625}}), (std::vector<Seen>{Move(4, -1), Buttons(RawMouse::Wheel, 1)}));
  // A wheel button the server did not make up counts.
  EXPECT_EQ(Press(mapper, 4, false), std::vector<Seen>{Buttons(RawMouse::Wheel, 120)});
}

TEST(X11InputPointerMapping, WithoutScrollValuatorsTheButtonsAreTheWheel) {
  PointerEventMapper mapper{PointerDeviceClasses{}};
  EXPECT_EQ(Press(mapper, 4, false), std::vector<Seen>{Buttons(RawMouse::Wheel, 120)});
  EXPECT_EQ(Press(mapper, 5, true), std::vector<Seen>{Buttons(RawMouse::Wheel, -120)});
  EXPECT_EQ(Press(mapper, 7, false), std::vector<Seen>{Buttons(RawMouse::HWheel, 120)});
  std::vector<RawMouse> releases;
  for (int button = 4; button <= 7; ++button) mapper.Button(button, false, false, releases);
  EXPECT_TRUE(releases.empty());
}

TEST(X11InputPointerMapping, FractionsOfMovementAddUp) {
  PointerEventMapper mapper{PointerDeviceClasses{}};
  EXPECT_EQ(Map(mapper, {{0, 0.4}, {1, -0.6}}), std::vector<Seen>{});
  EXPECT_EQ(Map(mapper, {{0, 0.7}, {1, -0.6}}), std::vector<Seen>{Move(1, -1)});
  EXPECT_EQ(Map(mapper, {{0, 2.95}}), std::vector<Seen>{Move(3, 0)});
}

TEST(X11InputPointerMapping, AbsoluteDevicesReportPositionsOverTheirRange) {
  PointerDeviceClasses tablet;
  tablet.x = {true, 0, 1000};
  tablet.y = {true, 100, 600};
  PointerEventMapper mapper(tablet);
  const auto at = [](int x, int y) { return Seen{'m', true, x, y}; };
  EXPECT_EQ(Map(mapper, {{0, 0}, {1, 100}}), std::vector<Seen>{at(0, 0)});
  EXPECT_EQ(Map(mapper, {{0, 1000}}), std::vector<Seen>{at(65535, 0)});  // y stays where it was
  EXPECT_EQ(Map(mapper, {{1, 350}}), std::vector<Seen>{at(65535, 32768)});
}

// While the pointer is watched (not captured) and this computer replays a peer's moves,
// each one is told to the watch at once and does not come back as a raw event (a wake-up
// per move); the position follows them without asking the server each time, exactly up
// to the edge and back, and what else moves the pointer is seen before and after such a
// run of moves.
TEST_F(X11InputTest, ThePositionFollowsInjectedMovesWithoutTheirEventsAndWhatElseMovesThePointer) {
  input_->StopCapture();
  int told = 0;
  input_->WatchPointer([&] { ++told; });
  Display* other = XOpenDisplay(display_.Name().c_str());
  ASSERT_NE(other, nullptr);
  auto truth = [&] {
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(other, DefaultRootWindow(other), &root, &child, &x, &y, &wx, &wy, &mask);
    return std::pair(x, y);
  };
  // Whether an event reaches the watch's connection within a moment; then handles it.
  auto eventArrives = [&] {
    XSync(other, False);
    pollfd watch{input_->Fd(), POLLIN, 0};
    const bool arrived = poll(&watch, 1, 100) > 0;
    input_->Dispatch();
    return arrived;
  };
  auto foreignMove = [&](int dx, int dy) {
    XTestFakeRelativeMotionEvent(other, dx, dy, CurrentTime);
    EXPECT_TRUE(eventArrives());
    EXPECT_EQ(Pointer(), truth());
  };
  input_->SetPointerPosition(600, 400);
  EXPECT_EQ(Pointer(), std::pair(600, 400));
  {
    SCOPED_TRACE("someone else's move before ours");
    foreignMove(40, 40);
  }
  struct Step {
    const char* what;
    int dx, dy;
  };
  int injected = 0;
  for (const Step& step : {Step{"injected", 30, -20}, Step{"injected", -7, 5}, Step{"injected", 25, 0},
                           Step{"onto the right edge", 2000, 0}, Step{"back off it", -3, 0}}) {
    SCOPED_TRACE(step.what);
    const int toldBefore = told;
    input_->InjectMouse(Mouse(wire::MouseEventMove, step.dx, step.dy));
    input_->DispatchQueued();
    EXPECT_EQ(told, toldBefore + 1) << "the watch is told of the move at once";
    // The first move was on its way before the faked motion was left out.
    const bool cameBack = eventArrives();
    if (injected++ > 0) {
      EXPECT_FALSE(cameBack) << "the move came back as a raw event";
    }
    EXPECT_EQ(Pointer(), truth());
  }
  // A second after the last replayed move the watch takes faked motion again (the
  // position read after it makes sure the server has the new selection before the move).
  std::this_thread::sleep_for(1100ms);
  input_->DispatchQueued();
  EXPECT_EQ(Pointer(), truth());
  {
    SCOPED_TRACE("someone else's move after ours");
    foreignMove(-40, 30);
  }
  input_->WatchPointer({});
  XCloseDisplay(other);
}

}  // namespace
}  // namespace tandrel::e2e
