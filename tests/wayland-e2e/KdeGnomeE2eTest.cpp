// One mouse and one keyboard across two Wayland desktops: the server on headless GNOME, its
// client on headless KDE on its right, each giving its input away through its desktop's
// input capture and taking the other's in through its remote desktop. Each desktop's user
// has devices of the desktop's own EIS, and a plain Wayland window on each shows what its
// desktop passes on.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "support/FreePort.h"
#include "wayland-e2e/support/GnomeDesktop.h"
#include "wayland-e2e/support/KdeDesktop.h"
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
using e2e::TempDir;
using e2e::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr int GnomeWidth = 1280;
constexpr int GnomeHeight = 720;
// Another size than GNOME's, so that the entry height is a part of the height, not a pixel.
constexpr int KdeWidth = 1024;
constexpr int KdeHeight = 768;

long long Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Where a probe window last saw the pointer, among its lines from `from` on.
std::optional<std::array<int, 2>> LastPointer(const ProbeWindow& probe, std::size_t from = 0) {
  const std::vector<std::string> lines = probe.Lines();
  for (std::size_t i = lines.size(); i > from; --i)
    if (auto at = PointerIn(lines[i - 1])) return at;
  return std::nullopt;
}

// Presses and releases each key on a user's keyboard, 5 ms apart: faster, mutter loses
// releases of the keys it passes on. Then waits until `probe` saw every one go down and up
// after line `from`; returns the keys it did not.
std::string TypeEveryKey(UserInput& user, const std::vector<unsigned>& keys, ProbeWindow& probe, std::size_t from) {
  for (unsigned key : keys) {
    user.Key(key, true);
    user.Key(key, false);
    std::this_thread::sleep_for(5ms);
  }
  std::set<unsigned> pressed, released;
  probe.WaitFor(
      [&](const std::string& line) {
        unsigned key = 0;
        char state[8] = {};
        if (std::sscanf(line.c_str(), "key %u %7s", &key, state) == 2)
          (std::string(state) == "down" ? pressed : released).insert(key);
        return released.size() >= keys.size();
      },
      10s, from);
  std::string missing;
  for (unsigned key : keys)
    if (!pressed.count(key) || !released.count(key)) missing += " " + std::to_string(key);
  return missing;
}

// A click of each button and a wheel notch each way on a user's mouse; whether `probe` saw
// all of them after line `from` (the buttons' lines are added to `clicks`).
bool ClickAndScroll(UserInput& user, ProbeWindow& probe, std::size_t from, std::set<std::string>& clicks) {
  for (unsigned button : {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT}) {
    user.Button(button, true);
    user.Button(button, false);
  }
  user.Scroll(0, 1);
  user.Scroll(0, -1);
  bool up = false, down = false;
  probe.WaitFor(
      [&](const std::string& line) {
        unsigned button = 0;
        double value = 0;
        if (std::sscanf(line.c_str(), "button %u", &button) == 1) clicks.insert(line);
        if (std::sscanf(line.c_str(), "axis v %lf", &value) == 1) (value < 0 ? up : down) = true;
        return clicks.size() >= 6 && up && down;
      },
      5s, from);
  return up && down;
}

const std::set<std::string> AllClicks{"button 272 down", "button 272 up", "button 273 down",
                                      "button 273 up",   "button 274 down", "button 274 up"};

class KdeWithGnomeE2e : public ::testing::Test {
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
    const auto start = Clock::now();
    std::string error;
    gnome = GnomeDesktop::Start(GnomeWidth, GnomeHeight, error);
    ASSERT_NE(gnome, nullptr) << error;
    kde = KdeDesktop::Start(KdeWidth, KdeHeight, error);
    ASSERT_NE(kde, nullptr) << error;
    gnomeUser = std::make_unique<UserInput>(gnome->ConnectUserInput());
    ASSERT_TRUE(gnomeUser->Connected()) << gnomeUser->Error();
    kdeUser = std::make_unique<UserInput>(kde->ConnectUserInput());
    ASSERT_TRUE(kdeUser->Connected()) << kdeUser->Error();

    e2e::SeedSettings(serverFolder.path, 1111, {2222});
    e2e::SeedSettings(clientFolder.path, 2222);
    // The remote-desktop question answered once before, as GNOME remembers it (KDE's
    // remembered answer is in its permission store already).
    KeepRemoteDesktopChoice(serverFolder.path, gnome->RememberedRemoteDesktopToken());
    port = testing::FreePort();
    server = std::make_unique<WaylandProgram>(
        *gnome, serverFolder.path,
        std::vector<std::string>{"--server", "--allow-nonlocal", "--port", std::to_string(port)});
    ASSERT_TRUE(server->WaitForText("Accepting connections")) << server->Output();
    ASSERT_TRUE(server->WaitForText("The desktop lets the other computer drive this one's mouse and keyboard"))
        << server->Output();
    // Each probe comes after its desktop's Tandrel, as the program the user works in: the
    // window opened last has the keyboard.
    gnomeProbe = std::make_unique<ProbeWindow>(*gnome);
    ASSERT_GE(gnomeProbe->WaitFor("ready", 10s), 0) << gnomeProbe->Transcript();
    ASSERT_GE(gnomeProbe->WaitFor("keyboard-enter", 5s), 0) << "GNOME's probe window has no keyboard focus\n"
                                                              << gnomeProbe->Transcript();

    client = std::make_unique<WaylandProgram>(
        *kde, clientFolder.path,
        std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", std::to_string(port)});
    ASSERT_TRUE(client->WaitForText("The desktop lets the other computer drive this one's mouse and keyboard"))
        << client->Output();
    ASSERT_TRUE(AllowKdeInputCapture(*kdeUser, *client)) << client->Output();
    ASSERT_TRUE(server->WaitForText("UDP Connection accepted from: ")) << server->Output();
    kdeProbe = std::make_unique<ProbeWindow>(*kde);
    ASSERT_GE(kdeProbe->WaitFor("ready", 10s), 0) << kdeProbe->Transcript();
    ASSERT_GE(kdeProbe->WaitFor("keyboard-enter", 5s), 0) << "KDE's probe window has no keyboard focus\n"
                                                            << kdeProbe->Transcript();
    std::printf("SETUP both desktops and both programs: %lld ms\n", Since(start));
  }

  void TearDown() override {
    if (HasFailure()) {
      if (server) std::cout << "--- server\n" << server->Output();
      if (client) std::cout << "--- client\n" << client->Output();
      if (gnome) std::cout << "--- GNOME\n" << gnome->Logs();
      if (kde) std::cout << "--- KDE\n" << kde->Log();
      if (gnomeProbe) std::cout << "--- GNOME's probe\n" << gnomeProbe->Transcript();
      if (kdeProbe) std::cout << "--- KDE's probe\n" << kdeProbe->Transcript();
    }
  }

  // The GNOME user pushes the pointer against GNOME's right edge at height y; returns where
  // KDE's window saw it come in, {-1, -1} when it did not.
  std::array<int, 2> CrossFromGnome(int y) {
    // The user's devices move only relatively: first into the top left corner (the left
    // edge faces nothing), then to the place.
    gnomeUser->Move(-4 * GnomeWidth, -4 * GnomeHeight);
    std::this_thread::sleep_for(20ms);
    gnomeUser->Move(GnomeWidth - 40, y);
    std::this_thread::sleep_for(150ms);  // past the hold-off of an earlier switch
    const std::size_t from = kdeProbe->LineCount();
    for (int i = 0; i < 8; ++i) {
      gnomeUser->Move(10, 0);
      const int at = kdeProbe->WaitFor([](const std::string& line) { return PointerIn(line).has_value(); }, 300ms, from);
      if (at >= 0) return *PointerIn(kdeProbe->Lines()[static_cast<std::size_t>(at)]);
    }
    ADD_FAILURE() << "the crossing from GNOME did not reach KDE's window";
    return {-1, -1};
  }

  // The KDE user pushes the pointer against KDE's left edge at height y; returns where
  // GNOME's window saw it come in.
  std::array<int, 2> CrossFromKde(int y) {
    // Into the top right corner first (the right edge faces nothing), then to the place.
    kdeUser->Move(4 * KdeWidth, -4 * KdeHeight);
    std::this_thread::sleep_for(20ms);
    kdeUser->Move(-(KdeWidth - 1 - 40), y);
    std::this_thread::sleep_for(150ms);
    const std::size_t from = gnomeProbe->LineCount();
    for (int i = 0; i < 8; ++i) {
      kdeUser->Move(-10, 0);
      const int at = gnomeProbe->WaitFor([](const std::string& line) { return PointerIn(line).has_value(); }, 300ms, from);
      if (at >= 0) return *PointerIn(gnomeProbe->Lines()[static_cast<std::size_t>(at)]);
    }
    ADD_FAILURE() << "the crossing from KDE did not reach GNOME's window";
    return {-1, -1};
  }

  // The giving user's mouse carries the other desktop's pointer against its edge facing the
  // giver (`dx` each step): the input comes back, as the giver's own window sees the
  // pointer again (a step or two of the push may land before it says so). Returns where
  // it came back, {-1, -1} when it did not.
  std::array<int, 2> Return(UserInput& giver, ProbeWindow& giversProbe, int dx) {
    const std::size_t from = giversProbe.LineCount();
    for (int i = 0; i < 150; ++i) {
      giver.Move(dx, 0);
      const int at =
          giversProbe.WaitFor([](const std::string& line) { return PointerIn(line).has_value(); }, 50ms, from);
      if (at >= 0) return *PointerIn(giversProbe.Lines()[static_cast<std::size_t>(at)]);
    }
    ADD_FAILURE() << "the input did not come back";
    return {-1, -1};
  }

  // After a return: what the user types and moves stays with the user's own desktop.
  void ExpectInputStaysHome(UserInput& user, ProbeWindow& home, ProbeWindow& away, int dx) {
    std::this_thread::sleep_for(300ms);
    const std::size_t homeFrom = home.LineCount(), awayFrom = away.LineCount();
    user.Key(KEY_A, true);
    user.Key(KEY_A, false);
    user.Move(dx, 0);
    EXPECT_GE(home.WaitFor("key 30 up", 2s, homeFrom), 0) << "a key after the return did not reach its own desktop";
    EXPECT_LT(away.WaitFor([](const std::string& line) { return line.rfind("key ", 0) == 0 || PointerIn(line); },
                           300ms, awayFrom),
              0)
        << "the input still went to the other desktop after the return";
  }

  std::unique_ptr<GnomeDesktop> gnome;
  std::unique_ptr<KdeDesktop> kde;
  std::unique_ptr<UserInput> gnomeUser;
  std::unique_ptr<UserInput> kdeUser;
  TempDir serverFolder;
  TempDir clientFolder;
  std::uint16_t port = 0;
  std::unique_ptr<WaylandProgram> server;
  std::unique_ptr<WaylandProgram> client;
  std::unique_ptr<ProbeWindow> gnomeProbe;
  std::unique_ptr<ProbeWindow> kdeProbe;
};

// GNOME's user drives KDE: in at KDE's left edge at the same part of the height, the same
// moves, every key, the buttons and the wheel, none of it seen on GNOME; back at KDE's
// left edge, at the height it left.
TEST_F(KdeWithGnomeE2e, GnomesInputCrossesToKdeAtItsHeightWithEveryKeyButtonAndWheel) {
  const auto start = Clock::now();
  const auto entered = CrossFromGnome(300);
  ASSERT_GE(entered[0], 0);
  EXPECT_LE(entered[0], 12) << entered[0];
  EXPECT_NEAR(entered[1], 300 * (KdeHeight - 1) / (GnomeHeight - 1), 2);

  std::this_thread::sleep_for(300ms);  // the entry's placement has landed
  const auto rest = LastPointer(*kdeProbe);
  ASSERT_TRUE(rest.has_value());
  for (int i = 0; i < 10; ++i) gnomeUser->Move(7, 3);
  const std::array<int, 2> moved{(*rest)[0] + 70, (*rest)[1] + 30};
  // The window sees whole pixels of a pointer that stands between them: one either way.
  EXPECT_GE(kdeProbe->WaitFor(
                [&](const std::string& line) {
                  const auto at = PointerIn(line);
                  return at && std::abs((*at)[0] - moved[0]) <= 1 && std::abs((*at)[1] - moved[1]) <= 1;
                },
                3s),
            0)
      << "KDE's pointer is not at " << moved[0] << "," << moved[1];

  const std::size_t gnomeFrom = gnomeProbe->LineCount();
  std::size_t from = kdeProbe->LineCount();
  EXPECT_EQ(TypeEveryKey(*gnomeUser, UsKeys(), *kdeProbe, from), "") << "evdev keys missing in KDE's window";
  EXPECT_TRUE(kdeProbe->HeldKeys().empty());
  std::set<std::string> clicks;
  EXPECT_TRUE(ClickAndScroll(*gnomeUser, *kdeProbe, kdeProbe->LineCount(), clicks)) << "the wheel did not reach KDE";
  EXPECT_EQ(clicks, AllClicks);
  EXPECT_LT(gnomeProbe->WaitFor([](const std::string& line) { return line.rfind("key ", 0) == 0 ||
                                                                     line.rfind("button ", 0) == 0; },
                                200ms, gnomeFrom),
            0)
      << "GNOME's window saw input that was away";

  // Back: GNOME's mouse carries KDE's pointer against KDE's left edge.
  from = kdeProbe->LineCount();
  const auto back = Return(*gnomeUser, *gnomeProbe, -10);
  ASSERT_GE(back[0], 0);
  const auto leftKde = LastPointer(*kdeProbe);
  ASSERT_TRUE(leftKde.has_value());
  EXPECT_LE((*leftKde)[0], 1);
  EXPECT_GE(back[0], GnomeWidth - 60) << back[0];
  EXPECT_NEAR(back[1], (*leftKde)[1] * (GnomeHeight - 1) / (KdeHeight - 1), 3);
  ExpectInputStaysHome(*gnomeUser, *gnomeProbe, *kdeProbe, -5);
  std::printf("CROSSING GNOME to KDE and back: %lld ms\n", Since(start));
}

// KDE's user drives GNOME: in at GNOME's right edge at the same part of the height, every
// key GNOME shows a window, the buttons and the wheel; back at GNOME's right edge.
TEST_F(KdeWithGnomeE2e, KdesInputCrossesToGnomeAtItsHeightWithEveryKeyButtonAndWheel) {
  const auto start = Clock::now();
  const auto entered = CrossFromKde(400);
  ASSERT_GE(entered[0], 0);
  EXPECT_GE(entered[0], GnomeWidth - 12) << entered[0];
  EXPECT_NEAR(entered[1], 400 * (GnomeHeight - 1) / (KdeHeight - 1), 2);

  std::this_thread::sleep_for(300ms);
  const auto rest = LastPointer(*gnomeProbe);
  ASSERT_TRUE(rest.has_value());
  for (int i = 0; i < 10; ++i) kdeUser->Move(-7, -3);
  const std::array<int, 2> moved{(*rest)[0] - 70, (*rest)[1] - 30};
  EXPECT_GE(gnomeProbe->WaitFor(
                [&](const std::string& line) {
                  const auto at = PointerIn(line);
                  return at && std::abs((*at)[0] - moved[0]) <= 1 && std::abs((*at)[1] - moved[1]) <= 1;
                },
                3s),
            0)
      << "GNOME's pointer is not at " << moved[0] << "," << moved[1];

  const std::size_t kdeFrom = kdeProbe->LineCount();
  std::size_t from = gnomeProbe->LineCount();
  EXPECT_EQ(TypeEveryKey(*kdeUser, KeysGnomeShows(), *gnomeProbe, from), "") << "evdev keys missing in GNOME's window";
  EXPECT_TRUE(gnomeProbe->HeldKeys().empty());
  std::set<std::string> clicks;
  EXPECT_TRUE(ClickAndScroll(*kdeUser, *gnomeProbe, gnomeProbe->LineCount(), clicks)) << "the wheel did not reach GNOME";
  EXPECT_EQ(clicks, AllClicks);
  EXPECT_LT(kdeProbe->WaitFor([](const std::string& line) { return line.rfind("key ", 0) == 0 ||
                                                                   line.rfind("button ", 0) == 0; },
                              200ms, kdeFrom),
            0)
      << "KDE's window saw input that was away";

  // Back: KDE's mouse carries GNOME's pointer against GNOME's right edge.
  const auto back = Return(*kdeUser, *kdeProbe, 10);
  ASSERT_GE(back[0], 0);
  const auto leftGnome = LastPointer(*gnomeProbe);
  ASSERT_TRUE(leftGnome.has_value());
  // The step that reaches GNOME's edge goes to the capture: the window saw the one before.
  EXPECT_GE((*leftGnome)[0], GnomeWidth - 12) << (*leftGnome)[0];
  EXPECT_LE(back[0], 60) << back[0];
  EXPECT_NEAR(back[1], (*leftGnome)[1] * (KdeHeight - 1) / (GnomeHeight - 1), 3);
  ExpectInputStaysHome(*kdeUser, *kdeProbe, *gnomeProbe, 5);
  std::printf("CROSSING KDE to GNOME and back: %lld ms\n", Since(start));
}

// A key and a button held on the giving side while the input returns, or while either
// program is killed outright: afterwards nothing is held in the window the input went to.
enum class Ending { Return, GiverKilled, ReceiverKilled };
struct HeldCase {
  const char* name;
  bool gnomeGives;  // GNOME's user drives KDE, or KDE's user GNOME
  Ending ending;
};
void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.name; }

class KdeWithGnomeHeldE2e : public KdeWithGnomeE2e, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(KdeWithGnomeHeldE2e, NothingIsLeftHeldWhereTheInputWent) {
  const HeldCase& c = GetParam();
  const auto start = Clock::now();
  UserInput& giver = c.gnomeGives ? *gnomeUser : *kdeUser;
  ProbeWindow& giversProbe = c.gnomeGives ? *gnomeProbe : *kdeProbe;
  ProbeWindow& receiversProbe = c.gnomeGives ? *kdeProbe : *gnomeProbe;
  ASSERT_GE((c.gnomeGives ? CrossFromGnome(300) : CrossFromKde(400))[0], 0);
  std::this_thread::sleep_for(300ms);
  const std::size_t pressedAt = receiversProbe.LineCount();
  giver.Key(KEY_B, true);
  giver.Button(BTN_LEFT, true);
  ASSERT_GE(receiversProbe.WaitFor("key 48 down", 3s, pressedAt), 0);
  ASSERT_GE(receiversProbe.WaitFor("button 272 down", 3s, pressedAt), 0);

  const auto ended = Clock::now();
  WaylandProgram& giversProgram = c.gnomeGives ? *server : *client;
  WaylandProgram& receiversProgram = c.gnomeGives ? *client : *server;
  switch (c.ending) {
    case Ending::Return:
      ASSERT_GE(Return(giver, giversProbe, c.gnomeGives ? -10 : 10)[0], 0);
      break;
    case Ending::GiverKilled:
      giversProgram.Process().Signal(SIGKILL);
      break;
    case Ending::ReceiverKilled:
      receiversProgram.Process().Signal(SIGKILL);
      break;
  }
  // The survivor notices a killed giver only when the connection times out.
  const auto limit = c.ending == Ending::GiverKilled ? e2e::KeyReleaseTime : std::chrono::seconds(3);
  const auto released = [&] {
    const std::vector<std::string> lines = receiversProbe.Lines();
    const std::vector<std::string> since(lines.begin() + static_cast<std::ptrdiff_t>(pressedAt), lines.end());
    return receiversProbe.HeldKeys().empty() && HeldButtons(since).empty() &&
           std::find(since.begin(), since.end(), "key 48 up") != since.end();
  };
  EXPECT_TRUE(WaitFor(released, limit)) << "the window the input went to still has the key or the button down";
  const long long took = Since(ended);
  giver.Button(BTN_LEFT, false);
  giver.Key(KEY_B, false);
  std::printf("HELD %s: released %lld ms after the end, %lld ms in all\n", c.name, took, Since(start));
}

std::string NameOf(const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Endings, KdeWithGnomeHeldE2e,
                         ::testing::Values(HeldCase{"GnomeGivesAndItsProgramIsKilled", true, Ending::GiverKilled},
                                           HeldCase{"GnomeGivesAndTheKdeProgramIsKilled", true, Ending::ReceiverKilled},
                                           HeldCase{"KdeGivesAndItsProgramIsKilled", false, Ending::GiverKilled},
                                           HeldCase{"KdeGivesAndTheGnomeProgramIsKilled", false, Ending::ReceiverKilled},
                                           HeldCase{"GnomeGivesAndTheInputReturns", true, Ending::Return},
                                           HeldCase{"KdeGivesAndTheInputReturns", false, Ending::Return}),
                         NameOf);

}  // namespace
}  // namespace tandrel::wayland_e2e
