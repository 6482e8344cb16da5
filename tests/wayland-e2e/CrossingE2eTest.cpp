// One mouse and one keyboard across a GNOME desktop under Wayland and an X display: the
// server on headless GNOME (its input given away through the desktop's input capture,
// the client's input taken in through its remote desktop), its client on Xvfb on its
// right. The GNOME user's devices come from the desktop's own EIS; what GNOME shows of
// them, a plain Wayland window sees; what the X display gets, its raw events.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <fstream>
#include <set>
#include <thread>

#include "support/FreePort.h"
#include "wayland-e2e/support/GnomeDesktop.h"
#include "wayland-e2e/support/ProbeWindow.h"
#include "wayland-e2e/support/UserInput.h"
#include "wayland-e2e/support/WaylandProgram.h"
// Last: the X headers' macros would break the ones above.
#include "e2e/Harness.h"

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

// The keys of a US keyboard, as evdev codes;
// on the X display each arrives as its code + 8.
const std::vector<unsigned> UsKeys = [] {
  std::vector<unsigned> keys;
  // Main block and keypad. The two lock keys that are no modifiers are left out: after a
  // press of Scroll Lock or Num Lock on the test's own device, GNOME's capture repeats the
  // next key's press without end and passes on nothing after it.
  for (unsigned code = KEY_ESC; code <= KEY_KPDOT; ++code)
    if (code != KEY_SCROLLLOCK && code != KEY_NUMLOCK) keys.push_back(code);
  for (unsigned code : {KEY_102ND, KEY_F11, KEY_F12, KEY_KPENTER, KEY_RIGHTCTRL, KEY_KPSLASH, KEY_SYSRQ,
                        KEY_RIGHTALT, KEY_HOME, KEY_UP, KEY_PAGEUP, KEY_LEFT, KEY_RIGHT, KEY_END, KEY_DOWN,
                        KEY_PAGEDOWN, KEY_INSERT, KEY_DELETE, KEY_PAUSE, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_COMPOSE})
    keys.push_back(code);
  return keys;
}();

// A window of the X display's with the keyboard focus, as a program there the user types
// into: keys typed across land in it, never in the program's own panel.
class FocusedWindow {
 public:
  explicit FocusedWindow(VirtualDisplay& display) : display_(display.X()) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
    WaitFor([&] {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display_, window_, &attributes);
      return attributes.map_state == IsViewable;
    });
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusedWindow() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window window_ = 0;
};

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
    {
      const std::string path = serverFolder.path + "/config/tandrel/remote-desktop.token";
      std::ofstream(path) << desktop->RememberedRemoteDesktopToken() << "\n";
      chmod(path.c_str(), 0600);
    }
    probe = std::make_unique<ProbeWindow>(*desktop);
    ASSERT_GE(probe->WaitFor("ready", 10s), 0) << probe->Transcript();
    user = std::make_unique<UserInput>(desktop->ConnectUserInput());
    ASSERT_TRUE(user->Connected()) << user->Error();

    port = testing::FreePort();
    server = std::make_unique<WaylandProgram>(
        *desktop, serverFolder.path,
        std::vector<std::string>{"--server", "--allow-nonlocal", "--port", std::to_string(port)});
    ASSERT_TRUE(server->WaitForText("Accepting connections")) << server->Output();
    ASSERT_TRUE(server->WaitForText("The desktop lets the other computer drive this one's mouse and keyboard"))
        << server->Output();
    client = std::make_unique<Program>(
        clientDisplay, clientFolder.path,
        std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", std::to_string(port)});
    ASSERT_TRUE(client->WaitForText("Handshake with: ")) << client->Output();
    ASSERT_TRUE(server->WaitForText("UDP Connection accepted from: ")) << server->Output();
    clientWatch = std::make_unique<RawWatcher>(clientDisplay.Name());
    focus = std::make_unique<FocusedWindow>(clientDisplay);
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
  std::unique_ptr<FocusedWindow> focus;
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
  for (unsigned key : UsKeys) {
    ASSERT_TRUE(user->Key(key, true));
    ASSERT_TRUE(user->Key(key, false));
    std::this_thread::sleep_for(5ms);
  }
  const bool allArrived = clientWatch->WaitFor(
      [&](const RawWatcher::Event& e) {
        if (e.type == XI_RawKeyPress) pressed.insert(e.detail);
        if (e.type == XI_RawKeyRelease) released.insert(e.detail);
        return released.size() >= UsKeys.size();
      },
      10s);
  std::string missing;
  for (unsigned key : UsKeys)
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

}  // namespace
}  // namespace tandrel::wayland_e2e
