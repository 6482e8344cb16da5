// One mouse and one keyboard across a GNOME desktop under Wayland and an X display: the
// server on headless GNOME (its input given away through the desktop's input capture,
// the client's input taken in through its remote desktop), its client on Xvfb on its
// right. The GNOME user's devices come from the desktop's own EIS; what GNOME shows of
// them, a plain Wayland window sees; what the X display gets, its raw events.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "support/FreePort.h"
#include "wayland-e2e/support/GnomeDesktop.h"
#include "wayland-e2e/support/ProbeChecks.h"
#include "wayland-e2e/support/ProbeWindow.h"
#include "wayland-e2e/support/UserInput.h"
#include "wayland-e2e/support/WaylandProgram.h"
// Last: the X headers' macros would break the ones above.
#include "e2e/Harness.h"
#include "e2e/TransferChecks.h"

namespace tandrel::wayland_e2e {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::Pointer;
using e2e::Program;
using e2e::RawWatcher;
using e2e::TempDir;
using e2e::VirtualDisplay;
using e2e::WaitFor;

constexpr int GnomeWidth = 1280;
constexpr int GnomeHeight = 720;
constexpr int XWidth = 1024;
constexpr int XHeight = 768;

// Keys and buttons down on an X display, as its XQueryKeymap and pointer state tell.
std::string HeldOnX(VirtualDisplay& display) {
  std::string held;
  char keys[32];
  XQueryKeymap(display.X(), keys);
  for (int code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) held += " key " + std::to_string(code);
  if (e2e::AnyButtonDown(display)) held += " button";
  return held;
}

class GnomeWithX11E2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "tandrel_wayland_e2e";
      static char* argv[] = {name, nullptr};
      static QCoreApplication app(argc, argv);
    }
  }

  void SetUp() override {
    std::string error;
    desktop = GnomeDesktop::Start(GnomeWidth, GnomeHeight, error);
    ASSERT_NE(desktop, nullptr) << error;
    ASSERT_TRUE(clientDisplay.Ready()) << "Xvfb did not start";
    XChangePointerControl(clientDisplay.X(), True, True, 1, 1, 0);
    XSync(clientDisplay.X(), False);

    e2e::SeedSettings(serverFolder.path, 1111, {2222});
    e2e::SeedSettings(clientFolder.path, 2222);
    // The remote-desktop question answered once before, as GNOME remembers it.
    KeepRemoteDesktopChoice(serverFolder.path, desktop->RememberedRemoteDesktopToken());
    user = std::make_unique<UserInput>(desktop->ConnectUserInput());
    ASSERT_TRUE(user->Connected()) << user->Error();

    port = testing::FreePort();
    server = std::make_unique<WaylandProgram>(
        *desktop, serverFolder.path,
        std::vector<std::string>{"--server", "--allow-nonlocal", "--port", std::to_string(port)});
    ASSERT_TRUE(server->WaitForText("Accepting connections")) << server->Output();
    ASSERT_TRUE(server->WaitForText("The desktop lets the other computer drive this one's mouse and keyboard"))
        << server->Output();
    // The probe comes after the server's panel, as the program the user works in: the
    // window opened last has the keyboard.
    probe = std::make_unique<ProbeWindow>(*desktop);
    ASSERT_GE(probe->WaitFor("ready", 10s), 0) << probe->Transcript();
    ASSERT_GE(probe->WaitFor("keyboard-enter", 5s), 0) << "the probe window has no keyboard focus\n"
                                                        << probe->Transcript();
    client = std::make_unique<Program>(
        clientDisplay, clientFolder.path,
        std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", std::to_string(port)});
    ASSERT_TRUE(client->WaitForText("Handshake with: ")) << client->Output();
    ASSERT_TRUE(server->WaitForText("UDP Connection accepted from: ")) << server->Output();
    clientWatch = std::make_unique<RawWatcher>(clientDisplay.Name());
    // A program there the user types into: keys typed across land in it, never in the
    // program's own panel.
    focus = std::make_unique<e2e::TypedText>(clientDisplay.Name());
  }

  void TearDown() override {
    if (HasFailure()) {
      if (server) std::cout << "--- server\n" << server->Output();
      if (client) std::cout << "--- client\n" << client->Output();
      if (desktop) std::cout << "--- desktop\n" << desktop->Logs();
      if (probe) std::cout << "--- probe\n" << probe->Transcript();
    }
  }

  // The GNOME user pushes the pointer against the right edge at height y: it must come
  // out on the X display's left edge at the same relative height.
  void CrossFromGnome(int y) {
    // The user's devices on GNOME move only relatively: first into the top left corner
    // (the left edge faces nothing), then to the place.
    ASSERT_TRUE(user->Move(-4 * GnomeWidth, -4 * GnomeHeight));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(user->Move(GnomeWidth - 40, y));
    std::this_thread::sleep_for(150ms);  // past the hold-off of an earlier switch
    const auto before = Pointer(clientDisplay);
    // Step by step against the edge, until the X pointer shows the crossing.
    bool crossed = false;
    for (int i = 0; i < 8 && !crossed; ++i) {
      ASSERT_TRUE(user->Move(10, 0));
      crossed = WaitFor([&] { return Pointer(clientDisplay) != before; }, 300ms);
    }
    ASSERT_TRUE(crossed) << "the crossing did not reach the X display";
    ASSERT_TRUE(WaitFor([&] { return Pointer(clientDisplay)[0] < 20; }, 2s))
        << Pointer(clientDisplay)[0] << "," << Pointer(clientDisplay)[1];
  }

  // Moves on the GNOME side that drive the X display's pointer, the X pointer brought
  // against its own left edge: the input comes back to GNOME.
  void ReturnToGnome() {
    for (int i = 0; i < 60 && Pointer(clientDisplay)[0] > 0; ++i) {
      ASSERT_TRUE(user->Move(-10, 0));
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(Pointer(clientDisplay)[0], 0) << "the X pointer did not reach its left edge";
  }

  // The X display's user pushes its pointer against the left edge at height y: it must
  // come out on GNOME at the right edge, at the same relative height; returns where the
  // probe window saw it enter.
  std::array<int, 2> CrossFromX(int y) {
    e2e::MoveTo(clientDisplay, 200, y);
    std::this_thread::sleep_for(150ms);  // past the hold-off of an earlier switch
    const std::size_t from = probe->LineCount();
    e2e::MoveTo(clientDisplay, 0, y);
    const int at = probe->WaitFor([](const std::string& line) { return PointerIn(line).has_value(); }, 5s, from);
    if (at < 0) {
      ADD_FAILURE() << "the crossing from the X display did not reach GNOME's window";
      return {-1, -1};
    }
    return *PointerIn(probe->Lines()[static_cast<std::size_t>(at)]);
  }

  // Where the probe window last saw the pointer, if it saw it at all.
  std::optional<std::array<int, 2>> LastProbePointer() const {
    const std::vector<std::string> lines = probe->Lines();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
      if (auto at = PointerIn(*line)) return at;
    return std::nullopt;
  }

  // The X display's mouse carries GNOME's pointer onto GNOME's right edge: the input comes
  // back to the X display.
  void ReturnToX() {
    for (int i = 0; i < 60 && e2e::OverlayShown(clientDisplay); ++i) {
      e2e::MoveBy(clientDisplay, 40, 0);
      WaitFor([&] { return !e2e::OverlayShown(clientDisplay); }, 80ms);
    }
    ASSERT_TRUE(WaitFor([&] { return !e2e::OverlayShown(clientDisplay); }, 3s)) << "GNOME did not hand back";
  }

  std::unique_ptr<GnomeDesktop> desktop;
  VirtualDisplay clientDisplay{std::to_string(XWidth) + "x" + std::to_string(XHeight) + "x24"};
  TempDir serverFolder;
  TempDir clientFolder;
  std::unique_ptr<ProbeWindow> probe;
  std::unique_ptr<UserInput> user;
  std::uint16_t port = 0;
  std::unique_ptr<WaylandProgram> server;
  std::unique_ptr<Program> client;
  std::unique_ptr<RawWatcher> clientWatch;
  std::unique_ptr<e2e::TypedText> focus;
};

TEST_F(GnomeWithX11E2e, ThePointerCrossesBothWaysAtItsHeightAndEveryKeyButtonAndWheelArrives) {
  CrossFromGnome(300);
  // The entry height: 300 of 720 on GNOME is the same part of the X display's 768.
  const int expectedY = 300 * (XHeight - 1) / (GnomeHeight - 1);
  EXPECT_NEAR(Pointer(clientDisplay)[1], expectedY, 2);

  // Moves made on GNOME drive the X pointer, the same distance.
  const auto start = Pointer(clientDisplay);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(user->Move(7, 3));
  EXPECT_TRUE(WaitFor([&] { return Pointer(clientDisplay) == std::array<int, 2>{start[0] + 70, start[1] + 30}; }))
      << Pointer(clientDisplay)[0] << "," << Pointer(clientDisplay)[1];

  // Every key of a US keyboard, each pressed and released there, none seen by GNOME's window.
  const std::size_t probeLines = probe->LineCount();
  clientWatch->Drain();
  std::set<int> pressed, released;
  for (unsigned key : UsKeys()) {
    ASSERT_TRUE(user->Key(key, true));
    ASSERT_TRUE(user->Key(key, false));
    // At a fast typist's pace: GNOME loses a release of its own devices' keys when they
    // come faster than about a hundred a second, and repeats that key without end.
    std::this_thread::sleep_for(5ms);
  }
  const bool allArrived = clientWatch->WaitFor(
      [&](const RawWatcher::Event& e) {
        if (e.type == XI_RawKeyPress) pressed.insert(e.detail);
        if (e.type == XI_RawKeyRelease) released.insert(e.detail);
        return released.size() >= UsKeys().size();
      },
      10s);
  std::string missing;
  for (unsigned key : UsKeys())
    if (!pressed.count(static_cast<int>(key + 8)) || !released.count(static_cast<int>(key + 8)))
      missing += " " + std::to_string(key);
  EXPECT_TRUE(allArrived && missing.empty()) << "evdev keys missing on the X display:" << missing;
  EXPECT_LT(probe->WaitFor([](const std::string& line) { return line.rfind("key ", 0) == 0; }, 200ms, probeLines), 0)
      << "a key reached GNOME's window while the input was away";

  // A click of each button and a wheel notch each way.
  clientWatch->Drain();
  for (unsigned button : {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT}) {
    ASSERT_TRUE(user->Button(button, true));
    ASSERT_TRUE(user->Button(button, false));
  }
  ASSERT_TRUE(user->Scroll(0, 1));
  ASSERT_TRUE(user->Scroll(0, -1));
  std::set<int> buttons;
  clientWatch->WaitFor(
      [&](const RawWatcher::Event& e) {
        if (e.type == XI_RawButtonRelease) buttons.insert(e.detail);
        return buttons.size() >= 5;
      },
      5s);
  EXPECT_EQ(buttons, (std::set<int>{1, 2, 3, 4, 5}));

  // Back: the X pointer pushed against its left edge. GNOME's pointer comes back at its
  // right edge, at the height it left the X display: a push to the right from there
  // crosses again at once, at that height; what is typed and moved on GNOME meanwhile stays
  // there.
  ReturnToGnome();
  const int leftAt = Pointer(clientDisplay)[1];
  std::this_thread::sleep_for(300ms);
  clientWatch->Drain();
  ASSERT_TRUE(user->Key(KEY_A, true));
  ASSERT_TRUE(user->Key(KEY_A, false));
  ASSERT_TRUE(user->Move(-5, 0));
  EXPECT_FALSE(clientWatch->WaitFor(
      [](const RawWatcher::Event& e) { return e.type == XI_RawKeyPress || e.type == XI_RawMotion; }, 300ms))
      << "GNOME's input still went to the X display after the return";
  const auto before = Pointer(clientDisplay);
  bool crossed = false;
  int pushed = 0;
  for (; pushed < 100 && !crossed; pushed += 5) {
    ASSERT_TRUE(user->Move(5, 0));
    crossed = WaitFor([&] { return Pointer(clientDisplay) != before; }, 100ms);
  }
  ASSERT_TRUE(crossed) << "no crossing after the return";
  // Released 10 pixels inside the edge: the crossing comes within 20.
  EXPECT_LE(pushed, 25);
  EXPECT_NEAR(Pointer(clientDisplay)[1], leftAt, 3);
}

// The other way: the X display's user pushes its left edge; GNOME's remote desktop takes
// the pointer in at its right edge at the same height, and the window there gets every
// key, the buttons and the wheel; GNOME's own right edge gives the input back.
// The desktop's portal going away while GNOME forwards (it crashed, it was updated): the
// capture ends, the input comes back to GNOME with nothing left held on the X display, the
// log says why, and once the portal is back (the bus starts it again when asked) a new
// session lets the pointer cross again.
TEST_F(GnomeWithX11E2e, APortalThatGoesAwayGivesTheInputBackAndIsAskedForAgain) {
  CrossFromGnome(300);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(user->Key(KEY_B, true));
  ASSERT_TRUE(WaitFor([&] { return HeldOnX(clientDisplay) == " key " + std::to_string(KEY_B + 8); }))
      << HeldOnX(clientDisplay);

  const QString name = QStringLiteral("crossing-test-portal-killer");
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(desktop->BusAddress()), name);
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID");
    ask.setArguments({QStringLiteral("org.freedesktop.portal.Desktop")});
    const QDBusReply<uint> portal = bus.call(ask);
    ASSERT_TRUE(portal.isValid());
    ASSERT_EQ(kill(pid_t(portal.value()), SIGKILL), 0);
  }
  QDBusConnection::disconnectFromBus(name);

  EXPECT_TRUE(server->WaitForText("The desktop ended the input capture: ")) << server->Output();
  EXPECT_TRUE(WaitFor([&] { return HeldOnX(clientDisplay).empty(); }, 3s))
      << "still held on the X display:" << HeldOnX(clientDisplay);
  ASSERT_TRUE(user->Key(KEY_B, false));

  // Asked for again: the remote desktop from the remembered choice, the capture anew.
  const auto granted = [&] {
    const std::string out = server->Output();
    const std::string line = "The desktop lets the other computer drive this one's mouse and keyboard";
    return out.find(line) != out.rfind(line);
  };
  ASSERT_TRUE(WaitFor(granted, 15s)) << server->Output();
  // The X display forwards to GNOME since the input came back there: GNOME's user takes it
  // back with a move, then crosses again.
  bool crossed = false;
  for (int attempt = 0; attempt < 10 && !crossed; ++attempt) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(user->Move(-4 * GnomeWidth, -4 * GnomeHeight));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(user->Move(GnomeWidth - 40, 400));
    std::this_thread::sleep_for(150ms);
    const auto before = Pointer(clientDisplay);
    for (int i = 0; i < 8 && !crossed; ++i) {
      ASSERT_TRUE(user->Move(10, 0));
      crossed = WaitFor([&] { return Pointer(clientDisplay) != before && Pointer(clientDisplay)[0] < 20; }, 300ms);
    }
  }
  EXPECT_TRUE(crossed) << "no crossing once the portal was back\n" << server->Output();
}

TEST_F(GnomeWithX11E2e, TheXUsersInputCrossesToGnomeAtItsHeightWithEveryKeyButtonAndWheel) {
  const auto start = std::chrono::steady_clock::now();
  const auto entered = CrossFromX(400);
  ASSERT_GE(entered[0], 0);
  EXPECT_GE(entered[0], GnomeWidth - 12) << entered[0];
  EXPECT_NEAR(entered[1], 400 * (GnomeHeight - 1) / (XHeight - 1), 2);
  ASSERT_TRUE(WaitFor([&] { return e2e::OverlayShown(clientDisplay); })) << "the X display did not hand over";

  // Moves on the X display drive GNOME's pointer, the same distance.
  std::this_thread::sleep_for(300ms);  // the entry's placement has landed
  const auto rest = LastProbePointer();
  ASSERT_TRUE(rest.has_value());
  for (int i = 0; i < 10; ++i) e2e::MoveBy(clientDisplay, -7, -3);
  const std::array<int, 2> moved{(*rest)[0] - 70, (*rest)[1] - 30};
  // The window sees whole pixels of a pointer that stands between them: one either way.
  const auto near = [&](const std::string& line) {
    const auto at = PointerIn(line);
    return at && std::abs((*at)[0] - moved[0]) <= 1 && std::abs((*at)[1] - moved[1]) <= 1;
  };
  EXPECT_GE(probe->WaitFor(near, 3s), 0) << "GNOME's pointer is not at " << moved[0] << "," << moved[1] << "\n"
                                          << probe->Transcript();

  // Every key of a US keyboard typed on the X display, each pressed and released in GNOME's
  // window (all GNOME shows a window).
  std::size_t from = probe->LineCount();
  for (unsigned key : KeysGnomeShows()) {
    XTestFakeKeyEvent(clientDisplay.X(), key + 8, True, CurrentTime);
    XTestFakeKeyEvent(clientDisplay.X(), key + 8, False, CurrentTime);
    XSync(clientDisplay.X(), False);
    std::this_thread::sleep_for(5ms);
  }
  std::set<unsigned> pressed, released;
  probe->WaitFor(
      [&](const std::string& line) {
        unsigned key = 0;
        char state[8] = {};
        if (std::sscanf(line.c_str(), "key %u %7s", &key, state) == 2)
          (std::string(state) == "down" ? pressed : released).insert(key);
        return released.size() >= KeysGnomeShows().size();
      },
      10s, from);
  std::string missing;
  for (unsigned key : KeysGnomeShows())
    if (!pressed.count(key) || !released.count(key)) missing += " " + std::to_string(key);
  EXPECT_TRUE(missing.empty()) << "evdev keys missing in GNOME's window:" << missing;
  EXPECT_TRUE(probe->HeldKeys().empty());

  // A click of each button and a wheel notch each way.
  from = probe->LineCount();
  for (unsigned button : {1u, 2u, 3u}) {
    e2e::Button(clientDisplay, button, true);
    e2e::Button(clientDisplay, button, false);
  }
  e2e::Button(clientDisplay, 4, true);
  e2e::Button(clientDisplay, 4, false);
  e2e::Button(clientDisplay, 5, true);
  e2e::Button(clientDisplay, 5, false);
  std::set<std::string> clicks;
  bool up = false, down = false;
  probe->WaitFor(
      [&](const std::string& line) {
        unsigned button = 0;
        double value = 0;
        if (std::sscanf(line.c_str(), "button %u", &button) == 1) clicks.insert(line);
        if (std::sscanf(line.c_str(), "axis v %lf", &value) == 1) (value < 0 ? up : down) = true;
        return clicks.size() >= 6 && up && down;
      },
      5s, from);
  EXPECT_EQ(clicks, (std::set<std::string>{"button 272 down", "button 272 up", "button 273 down", "button 273 up",
                                           "button 274 down", "button 274 up"}));
  EXPECT_TRUE(up && down) << "the wheel: up " << up << ", down " << down;

  // Back: GNOME's pointer carried against its right edge; the X pointer comes out at the
  // X display's left edge at the height it left GNOME, and the X display's mouse is its own
  // again.
  ReturnToX();
  ASSERT_FALSE(HasFatalFailure());
  const auto leftGnome = LastProbePointer();
  ASSERT_TRUE(leftGnome.has_value());
  const auto back = Pointer(clientDisplay);
  EXPECT_LE(back[0], 10) << back[0];
  EXPECT_NEAR(back[1], (*leftGnome)[1] * (XHeight - 1) / (GnomeHeight - 1), 3);
  std::this_thread::sleep_for(300ms);
  from = probe->LineCount();
  e2e::MoveBy(clientDisplay, 30, 0);
  XTestFakeKeyEvent(clientDisplay.X(), KEY_A + 8, True, CurrentTime);
  XTestFakeKeyEvent(clientDisplay.X(), KEY_A + 8, False, CurrentTime);
  XSync(clientDisplay.X(), False);
  EXPECT_TRUE(WaitFor([&] { return Pointer(clientDisplay)[0] == back[0] + 30; }, 2s)) << Pointer(clientDisplay)[0];
  EXPECT_LT(probe->WaitFor([](const std::string& line) { return line.rfind("key ", 0) == 0 || PointerIn(line); }, 300ms,
                           from),
            0)
      << "the X display's input still went to GNOME after the return";
  std::printf("CROSSING X11 to GNOME and back: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
}

// A key and a button held on the giving side while the input returns, or while either
// program is killed outright: afterwards nothing is held where the input was going.
enum class Ending { Return, GiverKilled, ReceiverKilled };
struct HeldCase {
  const char* name;
  bool gnomeGives;  // GNOME's user drives the X display, or the X display's user GNOME
  Ending ending;
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class GnomeWithX11HeldE2e : public GnomeWithX11E2e, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(GnomeWithX11HeldE2e, NothingIsLeftHeldWhereTheInputWent) {
  const HeldCase& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  std::size_t pressedAt = 0;
  if (c.gnomeGives) {
    CrossFromGnome(300);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(user->Key(KEY_B, true));
    ASSERT_TRUE(user->Button(BTN_LEFT, true));
    ASSERT_TRUE(WaitFor([&] { return HeldOnX(clientDisplay) == " key " + std::to_string(KEY_B + 8) + " button"; }))
        << "held on the X display:" << HeldOnX(clientDisplay);
  } else {
    ASSERT_GE(CrossFromX(400)[0], 0);
    ASSERT_TRUE(WaitFor([&] { return e2e::OverlayShown(clientDisplay); })) << "the X display did not hand over";
    std::this_thread::sleep_for(300ms);
    pressedAt = probe->LineCount();
    XTestFakeKeyEvent(clientDisplay.X(), KEY_B + 8, True, CurrentTime);
    e2e::Button(clientDisplay, 1, true);
    ASSERT_GE(probe->WaitFor("key 48 down", 3s, pressedAt), 0) << probe->Transcript();
    ASSERT_GE(probe->WaitFor("button 272 down", 3s, pressedAt), 0) << probe->Transcript();
  }

  const auto ended = std::chrono::steady_clock::now();
  switch (c.ending) {
    case Ending::Return:
      if (c.gnomeGives) ReturnToGnome();
      else ReturnToX();
      ASSERT_FALSE(HasFatalFailure());
      break;
    case Ending::GiverKilled:
      (c.gnomeGives ? server->Process() : client->Process()).Signal(SIGKILL);
      break;
    case Ending::ReceiverKilled:
      (c.gnomeGives ? client->Process() : server->Process()).Signal(SIGKILL);
      break;
  }
  // The survivor notices a killed peer only when the connection times out.
  const auto limit = c.ending == Ending::GiverKilled ? e2e::KeyReleaseTime : std::chrono::seconds(3);
  if (c.gnomeGives) {
    EXPECT_TRUE(WaitFor([&] { return HeldOnX(clientDisplay).empty(); }, limit))
        << "still held on the X display:" << HeldOnX(clientDisplay);
  } else {
    const auto released = [&] {
      const std::vector<std::string> lines = probe->Lines();
      const std::vector<std::string> since(lines.begin() + static_cast<std::ptrdiff_t>(pressedAt), lines.end());
      return probe->HeldKeys().empty() && HeldButtons(since).empty() &&
             std::find(since.begin(), since.end(), "key 48 up") != since.end();
    };
    EXPECT_TRUE(WaitFor(released, limit)) << "GNOME's window still has the key or the button down\n"
                                          << probe->Transcript();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
  // The user lets go on the giving side.
  if (c.gnomeGives) {
    user->Button(BTN_LEFT, false);
    user->Key(KEY_B, false);
  } else {
    e2e::Button(clientDisplay, 1, false);
    XTestFakeKeyEvent(clientDisplay.X(), KEY_B + 8, False, CurrentTime);
    XSync(clientDisplay.X(), False);
  }
  std::printf("HELD %s: released %lld ms after the end, %lld ms in all\n", c.name, static_cast<long long>(took.count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
}

std::string NameOf(const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Endings, GnomeWithX11HeldE2e,
                         ::testing::Values(HeldCase{"GnomeGivesAndTheInputReturns", true, Ending::Return},
                                           HeldCase{"GnomeGivesAndItsProgramIsKilled", true, Ending::GiverKilled},
                                           HeldCase{"XGivesAndItsProgramIsKilled", false, Ending::GiverKilled},
                                           HeldCase{"XGivesAndTheGnomeProgramIsKilled", false, Ending::ReceiverKilled},
                                           HeldCase{"XGivesAndTheInputReturns", false, Ending::Return},
                                           HeldCase{"GnomeGivesAndTheXProgramIsKilled", true, Ending::ReceiverKilled}),
                         NameOf);

}  // namespace
}  // namespace tandrel::wayland_e2e
