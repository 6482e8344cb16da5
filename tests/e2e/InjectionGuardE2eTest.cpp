// The program that injects its peer's input on a display killed outright (SIGKILL): what it
// held down there (a key, a button, a spare key code given a character) is let go at once by
// its guardian, and no guardian is left running, after a kill or a normal end.
#include <gtest/gtest.h>

#include <dirent.h>

#include "e2e/Harness.h"

namespace tandrel::e2e {
namespace {

constexpr auto GuardTime = 1s;

// The guardian of the program `pid`: its child named for it; -1 when there is none.
pid_t GuardianOf(pid_t pid) {
  pid_t found = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t candidate = std::atoi(entry->d_name);
    if (candidate <= 0) continue;
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(candidate) + "/stat");
    // pid (comm) state ppid ...
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(tandrel-guard)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) found = candidate;
  }
  closedir(proc);
  return found;
}

// Whether the process runs (a zombie waiting for its reaper does not).
bool ProcessRuns(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The key codes down on the display, and " button" when a pointer button is.
std::string HeldOn(VirtualDisplay& display) {
  std::string held;
  char keys[32];
  XQueryKeymap(display.X(), keys);
  for (int code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) held += " key " + std::to_string(code);
  if (AnyButtonDown(display)) held += " button";
  return held;
}

bool MapHas(VirtualDisplay& display, KeySym keysym) {
  int perKey = 0, low = 0, high = 0;
  XDisplayKeycodes(display.X(), &low, &high);
  KeySym* map = XGetKeyboardMapping(display.X(), low, high - low + 1, &perKey);
  bool has = false;
  for (int i = 0; i < (high - low + 1) * perKey; ++i) has = has || map[i] == keysym;
  XFree(map);
  return has;
}

class InjectionGuardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = pair.Start();
    ASSERT_TRUE(problem.empty()) << problem;
    guardian = GuardianOf(pair.client->Process().Pid());
    ASSERT_GT(guardian, 0) << "the client runs without a guardian";
  }
  void TearDown() override {
    if (HasFailure())
      std::fprintf(stderr, "SERVER:\n%s\nCLIENT:\n%s\n", pair.server->Output().c_str(), pair.client->Output().c_str());
  }
  // The server's user moves onto the client, whose program injects from then on.
  void CrossFromServer() {
    MoveTo(pair.serverDisplay, ConnectedPair::Width / 2, ConnectedPair::Height / 2);
    std::this_thread::sleep_for(150ms);
    MoveTo(pair.serverDisplay, ConnectedPair::Width - 1, ConnectedPair::Height / 2);
    ASSERT_TRUE(WaitFor([&] { return OverlayShown(pair.serverDisplay); }, 5s)) << "no hand-over";
    ASSERT_TRUE(WaitUntilForwarding(pair.serverDisplay, pair.clientDisplay)) << "no forwarding";
  }
  void KillClient() {
    pair.client->Process().Signal(SIGKILL);
    killed = std::chrono::steady_clock::now();
  }
  long long SinceKill() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
  }

  ConnectedPair pair;
  pid_t guardian = -1;
  std::chrono::steady_clock::time_point killed;
};

// The server's user holds a key and a button on the client's display; the client's own
// user holds another key there through a tool of theirs. After the kill only the user's
// key is down.
TEST_F(InjectionGuardE2e, AKilledProgramLeavesNothingItPressedHeld) {
  CrossFromServer();
  ASSERT_FALSE(HasFatalFailure());
  Key(pair.clientDisplay, XK_a, true);
  Key(pair.serverDisplay, XK_b, true);
  Button(pair.serverDisplay, 1, true);
  const std::string userKey = " key " + std::to_string(XKeysymToKeycode(pair.clientDisplay.X(), XK_a));
  const std::string peerKey = " key " + std::to_string(XKeysymToKeycode(pair.clientDisplay.X(), XK_b));
  ASSERT_TRUE(WaitFor([&] { return HeldOn(pair.clientDisplay) == userKey + peerKey + " button"; }))
      << "held on the client's display:" << HeldOn(pair.clientDisplay);

  KillClient();
  EXPECT_TRUE(WaitFor([&] { return HeldOn(pair.clientDisplay) == userKey; }, GuardTime))
      << "held on the client's display after the kill:" << HeldOn(pair.clientDisplay);
  EXPECT_TRUE(WaitFor([&] { return !ProcessRuns(guardian); }, GuardTime)) << "the guardian was left running";
  std::printf("GUARD key and button: let go %lld ms after the kill\n", SinceKill());
  Key(pair.clientDisplay, XK_a, false);
  Button(pair.serverDisplay, 1, false);
  Key(pair.serverDisplay, XK_b, false);
}

// A character the client's layout lacks is typed there on a spare key code given it for a
// moment; killed within that moment, the client leaves the key code empty all the same.
TEST_F(InjectionGuardE2e, AKilledProgramLeavesNoSpareKeyWithACharacter) {
  CrossFromServer();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(MapHas(pair.clientDisplay, XK_udiaeresis));
  const std::string command = "DISPLAY=" + pair.serverDisplay.Name() + " LC_ALL=C.UTF-8 xdotool type --delay 40 'ü'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(WaitFor([&] { return MapHas(pair.clientDisplay, XK_udiaeresis); }, 5s)) << "the character was not typed";

  KillClient();
  EXPECT_TRUE(WaitFor([&] { return !MapHas(pair.clientDisplay, XK_udiaeresis); }, GuardTime))
      << "the client's keyboard map kept the character";
  EXPECT_EQ(HeldOn(pair.clientDisplay), "");
  EXPECT_TRUE(WaitFor([&] { return !ProcessRuns(guardian); }, GuardTime)) << "the guardian was left running";
}

// Ended in order (SIGTERM is the Exit command), the program takes its guardian with it.
TEST_F(InjectionGuardE2e, ANormalEndLeavesNoGuardian) {
  pair.client->Process().Signal(SIGTERM);
  EXPECT_EQ(pair.client->Process().Wait(10s), 0) << pair.client->Output();
  EXPECT_FALSE(ProcessRuns(guardian)) << "the guardian outlived the program";
  EXPECT_EQ(HeldOn(pair.clientDisplay), "");
}

}  // namespace
}  // namespace tandrel::e2e
