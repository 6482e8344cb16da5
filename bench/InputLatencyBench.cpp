// Forwarding latency and cost on two virtual X displays, for this program and, when it is
// installed, the peer through the same probe in the same run, with the ratios between them.
// This program is measured twice side by side: sealed (the secure link, as two of them
// speak by default) and on the plain wire (--plain-wire on both sides), with what the
// sealing adds per forwarded move on each side and to the latency.
//
// Moves and keys are injected with XTest on the forwarding computer's display and timed as
// raw XInput2 events on the injecting computer's display, both in this process. Per program:
// p50, p99, max and losses for the floor of the method (XTest to XInput2 on one display) at
// 200 and 1000 Hz, 2000 moves at 200 Hz and at 1000 Hz, 2000 key events (press/release pairs)
// at 200 Hz; CPU of both sides idle-connected and forwarding at 1000 Hz; resident memory.
//
// Where the Wayland backend is built, a GNOME-to-X11 pair beside them: the server on a
// headless GNOME desktop, the moves and keys made by the GNOME user's own devices (the
// desktop's EIS) and timed the same way on the client's X display; its floor of the method is
// GNOME's own, the user's EIS move to the motion a Wayland window gets.
//
// Usage: bench_InputLatency [--rounds N] [--no-peer] [--no-plain] [--no-floor] [--no-gnome] [--slices N] [--quick] [--strace-dir DIR] [--perf-dir DIR]
//   --rounds N       N rounds: median and min..max
//   --slices N       the 1000 Hz burst of each round in N slices (default 10), taken in turn
//                    from each program, all running side by side: figures compared under
//                    the same conditions of the machine
//   --no-peer        measure this program only
//   --no-plain       leave out this program on the plain wire (measured sealed only)
//   --no-gnome       leave out the GNOME-to-X11 pair
//   --no-floor       leave out the floor of any forwarder (bench/ForwardFloor.cpp: reads a
//                    move, sends it in a datagram, receives and injects it; nothing else),
//                    measured by default beside the programs in each round
//   --quick          200 moves/keys and 2 s of idle: for trying the bench, not for figures
//   --strace-dir D   count system calls (strace -c -f) of both sides during the 1000 Hz burst
//                    into D/<program>-<side>.txt; figures taken under strace are not comparable
//                    (bench/syscalls.sh drives this)
//   --perf-dir D     record where both sides' CPU goes (perf record -g) during the 1000 Hz
//                    burst into D/<program>-<side>.data
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/FreePort.h"
#ifdef TANDREL_WAYLAND
#include <sys/stat.h>

#include <QCoreApplication>

#include "wayland-e2e/support/GnomeDesktop.h"
#include "wayland-e2e/support/ProbeWindow.h"
#include "wayland-e2e/support/UserInput.h"
#include "wayland-e2e/support/WaylandProgram.h"
#endif
// Last: the X headers' macros would break the ones above.
#include "e2e/Harness.h"

using namespace tandrel::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPeerServer = "/usr/bin/barriers";
constexpr const char* kPeerClient = "/usr/bin/barrierc";
// Full HD displays, the probe's moves to the right of the centre: they stay clear of either
// program's windows (our panel is about 1276x723, centred where no window manager places it,
// and would cover a 1280x720 screen whole). A pointer over a program's own window makes it
// handle hover and repaint, which a program without a window never pays; that is not the
// cost of forwarding.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kProbeX = kWidth - 160, kProbeY = kHeight / 2;
constexpr int kProbeReach = 100;  // the spiral of 2000 steps of 4 px stays within 90 px
// The GNOME side of its pair: headless GNOME of the display's size, with a window over the
// whole desktop that prints the motion GNOME gives it.
constexpr int kGnomeWidth = kWidth, kGnomeHeight = kHeight;

struct Options {
  int rounds = 1;
  bool peer = true;
  bool plain = true;
  bool floor = true;
  bool gnome = true;  // where the Wayland backend is built
  int slices = 10;  // the 1000 Hz burst, interleaved between the programs
  int count = 2000;
  double idleSeconds = 10;
  std::string straceDir;
  std::string perfDir;
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  int lost = 0;
};

enum Side { kServer = 0, kClient = 1 };

// Everything one program's run yields.
struct Round {
  Figures floor200, floor1000, moves200, moves1000, keys200;
  double idleCpu[2] = {}, busyCpu[2] = {}, residentMb[2] = {}, usPerMove[2] = {};
  int absoluteMoves = 0, relativeMoves = 0;  // how the program injected what it forwarded
  bool probeOverWindow = false;
  std::string linkLine;  // what the server said of the link: sealed or not
};

// On-CPU time of every thread of a process, to the nanosecond (the scheduler's own account):
// the tick counts of /proc/PID/stat are 10 ms coarse, a third of the idle goal over 10 s.
double CpuSeconds(pid_t pid) {
  double nanoseconds = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double running = 0;
    if (schedstat >> running) nanoseconds += running;
  }
  return nanoseconds / 1e9;
}

// VmRSS, in MB of 10^6 bytes.
double ResidentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024 / 1e6;
  return 0;
}

Figures Summarize(std::vector<double> latencies, int count) {
  std::sort(latencies.begin(), latencies.end());
  Figures figures;
  if (!latencies.empty()) {
    figures.p50 = latencies[latencies.size() / 2];
    figures.p99 = latencies[static_cast<std::size_t>(0.99 * static_cast<double>(latencies.size() - 1))];
    figures.max = latencies.back();
  }
  figures.lost = count - static_cast<int>(latencies.size());
  return figures;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Collects raw events on a thread of its own while the main thread sends, so that each
// event is timed when it arrives. `take` sees every event and says whether it matched a
// send; the collector stops once the sender is done and the display has been quiet a while.
class Collector {
 public:
  Collector(RawWatcher& watch, std::function<bool(const RawWatcher::Event&)> take)
      : thread_([this, &watch, take = std::move(take)] {
          for (;;) {
            const bool any = watch.WaitFor(take, std::chrono::milliseconds(done_ ? 300 : 50));
            if (done_ && !any) break;
          }
        }) {}
  void Finish() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Moves the pointer of the side the moves are made on by a distance, without waiting.
using Mover = std::function<void(int dx, int dy)>;

Mover XTestMover(Display* display) {
  return [display](int dx, int dy) {
    XTestFakeRelativeMotionEvent(display, dx, dy, CurrentTime);
    XFlush(display);
  };
}

// Presses or releases a key on the side the keys are typed on, named by its X key code on the
// observed display.
using Typist = std::function<void(int keycode, bool press)>;

Typist XTestTypist(Display* display) {
  return [display](int keycode, bool press) {
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), press ? True : False, CurrentTime);
    XFlush(display);
  };
}

// A square spiral of `count` steps of `step` pixels: every position it passes is new, so a
// position names one move, and it stays within about step * sqrt(count) / 2 of its start.
std::vector<std::array<int, 2>> Spiral(int count, int step) {
  static const int directions[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  std::vector<std::array<int, 2>> moves;
  for (int leg = 0; static_cast<int>(moves.size()) < count; ++leg)
    for (int i = 0; i < leg / 2 + 1 && static_cast<int>(moves.size()) < count; ++i)
      moves.push_back({directions[leg % 4][0] * step, directions[leg % 4][1] * step});
  return moves;
}

// Sends `count` relative moves at `hz` through `move` and times their arrival as raw
// motion on the observed display.
//
// Matching: a move is named by the pointer position it produces on the observed display.
// This program injects relative moves (a raw event carries the distance), the peer may
// inject absolute positions (a raw event of an absolute XTest move carries the position);
// the moves are a few pixels and the pointer starts far from the origin, so a raw value of 200 or
// more on either axis can only be a position. For a relative event the position is the
// previous one plus the distance. Either way the event's position is looked up among the
// moves sent; a move whose position never appears is lost. A program that merges several
// moves into one is thus treated alike, whichever way it injects: the merged event lands
// on the last move's position and the ones merged into it count as lost.
std::vector<double> CollectMoves(const Mover& move, VirtualDisplay& observed, RawWatcher& watch, int count, int hz,
                                 Round* injection = nullptr) {
  constexpr double kPositionAtLeast = 200;
  watch.Drain();
  const std::array<int, 2> start = Pointer(observed);
  const std::vector<std::array<int, 2>> moves = Spiral(count, 4);
  std::map<std::array<int, 2>, Clock::time_point> sentAt;
  std::mutex lock;
  std::vector<double> latencies;
  std::array<double, 2> position{static_cast<double>(start[0]), static_cast<double>(start[1])};
  int absolute = 0, relative = 0;
  Collector collector(watch, [&](const RawWatcher::Event& e) {
    if (e.type != XI_RawMotion) return false;
    if (std::abs(e.dx) >= kPositionAtLeast || std::abs(e.dy) >= kPositionAtLeast) {
      position = {e.dx, e.dy};
      ++absolute;
    } else {
      position[0] += e.dx;
      position[1] += e.dy;
      ++relative;
    }
    const std::array<int, 2> at{static_cast<int>(std::lround(position[0])), static_cast<int>(std::lround(position[1]))};
    std::lock_guard guard(lock);
    const auto found = sentAt.find(at);
    if (found != sentAt.end()) {
      latencies.push_back(Micros(e.at - found->second));
      sentAt.erase(found);
    }
    return false;
  });
  const auto period = std::chrono::nanoseconds(1000000000 / hz);
  auto next = Clock::now();
  std::array<int, 2> target = start;
  for (const auto& step : moves) {
    target = {target[0] + step[0], target[1] + step[1]};
    std::this_thread::sleep_until(next);
    {
      std::lock_guard guard(lock);
      sentAt[target] = Clock::now();
    }
    move(step[0], step[1]);
    next += period;
  }
  collector.Finish();
  // The position of a relative event is only right if nothing moved the pointer behind the
  // probe's back (a warp makes no raw event): the moves must have led where it stands.
  if (Pointer(observed) != target)
    std::fprintf(stderr, "the pointer stands %d,%d px away from where the moves lead: losses may be overstated\n",
                 Pointer(observed)[0] - target[0], Pointer(observed)[1] - target[1]);
  if (injection != nullptr) {
    injection->absoluteMoves += absolute;
    injection->relativeMoves += relative;
  }
  return latencies;
}

Figures MeasureMoves(const Mover& move, VirtualDisplay& observed, RawWatcher& watch, int count, int hz,
                     Round* injection = nullptr) {
  return Summarize(CollectMoves(move, observed, watch, count, hz, injection), count);
}

// Sends `count` key events (press/release pairs of the letters) at `hz` through `type`,
// timed as raw key events on the observed display. An event is named by its key and
// direction; the letters rotate, so one is sent again only after 52 events.
Figures MeasureKeys(const Typist& type, VirtualDisplay& observed, RawWatcher& watch, int count, int hz) {
  std::vector<int> letters;
  for (KeySym key = XK_a; key <= XK_z; ++key) letters.push_back(XKeysymToKeycode(observed.X(), key));
  watch.Drain();
  std::map<std::pair<int, bool>, Clock::time_point> sentAt;
  std::mutex lock;
  std::vector<double> latencies;
  Collector collector(watch, [&](const RawWatcher::Event& e) {
    if (e.type != XI_RawKeyPress && e.type != XI_RawKeyRelease) return false;
    std::lock_guard guard(lock);
    const auto found = sentAt.find({e.detail, e.type == XI_RawKeyPress});
    if (found != sentAt.end()) {
      latencies.push_back(Micros(e.at - found->second));
      sentAt.erase(found);
    }
    return false;
  });
  const auto period = std::chrono::nanoseconds(1000000000 / hz);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int key = letters[static_cast<std::size_t>(i / 2) % letters.size()];
    const bool press = i % 2 == 0;
    std::this_thread::sleep_until(next);
    {
      std::lock_guard guard(lock);
      sentAt[{key, press}] = Clock::now();
    }
    type(key, press);
    next += period;
  }
  collector.Finish();
  return Summarize(latencies, count);
}

// One program on the two displays: its server forwards from the left display, its client
// injects on the right one.
class Contender {
 public:
  virtual ~Contender() = default;
  virtual bool WaitConnected() = 0;
  virtual pid_t Pid(Side side) = 0;
  virtual std::string Output() = 0;
  void Stop() {
    for (Side side : {kServer, kClient})
      if (Pid(side) > 0) kill(Pid(side), SIGTERM);
    Stopped();
  }

 protected:
  virtual void Stopped() = 0;
};

// This program, sealed: the client's key paired on the server, as after a first pairing.
// On the plain wire both sides run without an identity and the server knows the client
// by its ConnectID alone (a key paired would refuse the plain wire).
class Ours : public Contender {
 public:
  Ours(VirtualDisplay& serverScreen, VirtualDisplay& clientScreen, bool plain) : plain_(plain) {
    if (plain)
      SeedSettings(serverHome_.path, 1111, {}, "", {2222});
    else
      SeedSettings(serverHome_.path, 1111, {2222});
    SeedSettings(clientHome_.path, 2222);
    const std::string port = std::to_string(tandrel::testing::FreePort());
    std::vector<std::string> serverArgs{"--server", "--allow-nonlocal", "--port", port};
    std::vector<std::string> clientArgs{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", port};
    if (plain) {
      serverArgs.push_back("--plain-wire");
      clientArgs.push_back("--plain-wire");
    }
    server_ = std::make_unique<Program>(serverScreen, serverHome_.path, serverArgs);
    client_ = std::make_unique<Program>(clientScreen, clientHome_.path, clientArgs);
  }
  bool WaitConnected() override { return client_->WaitForText("Handshake with: "); }
  // The server's line on the link of the client it admitted, or empty when it says
  // otherwise than this pair must: encrypted when sealed, not encrypted on the plain wire.
  std::string LinkLine() {
    const std::string expected = plain_ ? "This connection is not encrypted: the client does not offer encryption"
                                        : "The connection is encrypted; the client's key: ";
    if (!server_->WaitForText(expected)) return {};
    const std::string output = server_->Output();
    const std::size_t at = output.find(expected);
    const std::size_t end = output.find('\n', at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  pid_t Pid(Side side) override { return (side == kServer ? server_ : client_)->Process().Pid(); }
  std::string Output() override { return server_->Output() + client_->Output(); }

 protected:
  void Stopped() override {
    server_->Process().Wait(10s);
    client_->Process().Wait(10s);
  }

 private:
  bool plain_;
  TempDir serverHome_, clientHome_;
  std::unique_ptr<Program> server_, client_;
};

// A contender of two plain processes, each with its output in a file of a folder of its own.
class TwoProcesses : public Contender {
 public:
  pid_t Pid(Side side) override { return (side == kServer ? server_ : client_)->Pid(); }
  std::string Output() override { return ServerOutput() + ReadWholeFile(home_.path + "/client.txt"); }

 protected:
  std::string ServerOutput() const { return ReadWholeFile(home_.path + "/server.txt"); }
  void Stopped() override {
    server_->Wait(10s);
    client_->Wait(10s);
  }

  TempDir home_;
  std::unique_ptr<Child> server_, client_;
};

// The peer: its server on the left display with a configuration placing its client to
// the right, both in the foreground, without a tray icon or encryption, on loopback.
class Peer : public TwoProcesses {
 public:
  Peer(VirtualDisplay& serverScreen, VirtualDisplay& clientScreen) {
    const std::string config = home_.path + "/peer.conf";
    std::ofstream(config) << "section: screens\n\tleft:\n\tright:\nend\n"
                             "section: links\n\tleft:\n\t\tright = right\n\tright:\n\t\tleft = left\nend\n";
    const std::string address = "127.0.0.1:" + std::to_string(tandrel::testing::FreePort());
    const std::vector<std::string> common{"-f", "--no-tray", "--disable-crypto", "--no-restart", "--debug", "NOTE",
                                          "--profile-dir", home_.path};
    std::vector<std::string> serverArgs{kPeerServer, "--name", "left", "--address", address, "-c", config,
                                        "--display", serverScreen.Name()};
    std::vector<std::string> clientArgs{kPeerClient, "--name", "right", "--display", clientScreen.Name()};
    serverArgs.insert(serverArgs.end(), common.begin(), common.end());
    clientArgs.insert(clientArgs.end(), common.begin(), common.end());
    clientArgs.push_back(address);
    const std::vector<std::string> env{"HOME=" + home_.path, "XDG_RUNTIME_DIR=" + home_.path};
    server_ = std::make_unique<Child>(serverArgs, env, home_.path + "/server.txt");
    WaitFor([&] { return Output().find("waiting for clients") != std::string::npos; }, 5s);
    client_ = std::make_unique<Child>(clientArgs, env, home_.path + "/client.txt");
  }
  bool WaitConnected() override {
    return WaitFor([&] { return ServerOutput().find("has connected") != std::string::npos; });
  }
};

// The floor of any forwarder (bench/ForwardFloor.cpp): a process that reads raw motion
// and sends each move in a datagram, and one that receives and injects it. Motion only.
class Floor : public TwoProcesses {
 public:
  Floor(VirtualDisplay& serverScreen, VirtualDisplay& clientScreen) {
    const std::string port = std::to_string(tandrel::testing::FreePort());
    client_ = std::make_unique<Child>(std::vector<std::string>{FORWARD_FLOOR_BINARY, "inject", clientScreen.Name(), port},
                                      std::vector<std::string>{}, home_.path + "/client.txt");
    WaitFor([&] { return ReadWholeFile(home_.path + "/client.txt").find("injecting") != std::string::npos; }, 5s);
    server_ = std::make_unique<Child>(std::vector<std::string>{FORWARD_FLOOR_BINARY, "read", serverScreen.Name(), port},
                                      std::vector<std::string>{}, home_.path + "/server.txt");
  }
  bool WaitConnected() override {
    return WaitFor([&] { return ServerOutput().find("reading") != std::string::npos; }, 5s);
  }
};

bool PeerInstalled() { return access(kPeerServer, X_OK) == 0 && access(kPeerClient, X_OK) == 0; }

// Pointer acceleration off (1/1): moves injected by either program then move the pointer
// by what was sent, whatever the X pointer control would do to them (Xvfb's default is 2/1
// above 4 pixels, and the injecting side may apply it to forwarded moves). On the
// forwarding display too, since a program that follows the pointer there would otherwise
// see accelerated distances.
void AccelerationOff(Display* display) {
  XChangePointerControl(display, True, True, 1, 1, 1);
  XSync(display, False);
}

// Whether a shown window lies under the square the probe's moves cover.
bool WindowUnderProbe(VirtualDisplay& screen) {
  Display* x = screen.X();
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return false;
  bool under = false;
  for (unsigned i = 0; i < count && !under; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, children[i], &a) == 0 || a.map_state != IsViewable || a.c_class != InputOutput)
      continue;
    under = a.x < kProbeX + kProbeReach && a.x + a.width > kProbeX - kProbeReach &&
            a.y < kProbeY + kProbeReach && a.y + a.height > kProbeY - kProbeReach;
  }
  if (children != nullptr) XFree(children);
  return under;
}

// Moves the injecting display's pointer to the probe's place through the forwarding side.
bool BringToProbe(const Mover& moveBy, VirtualDisplay& clientScreen) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto [x, y] = Pointer(clientScreen);
    const int dx = kProbeX - x, dy = kProbeY - y;
    if (std::abs(dx) <= 2 && std::abs(dy) <= 2) return true;
    moveBy(std::clamp(dx, -40, 40), std::clamp(dy, -40, 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(dx * dx + dy * dy > 1600 ? 15 : 150));
  }
  return false;
}

// The forwarding display's pointer onto its right edge, until moves there reach the other
// display as raw motion.
bool HandOver(VirtualDisplay& serverScreen, VirtualDisplay& clientScreen, RawWatcher& clientDevices) {
  MoveTo(serverScreen, kWidth / 2, kHeight / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  MoveTo(serverScreen, kWidth - 1, kHeight / 2);
  const auto end = Clock::now() + 5s;
  clientDevices.Drain();
  while (Clock::now() < end) {
    MoveBy(serverScreen, 1, 0);
    if (clientDevices.WaitFor([](const RawWatcher::Event& e) { return e.type == XI_RawMotion; }, 50ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return BringToProbe([&](int dx, int dy) { MoveBy(serverScreen, dx, dy); }, clientScreen);
    }
  }
  return false;
}

#ifdef TANDREL_WAYLAND
// This program with its server on GNOME under Wayland (its input given away through the
// desktop's input capture) and its client on an X display on its right, sealed, the
// remote-desktop choice remembered as after a first start.
class GnomePair : public Contender {
 public:
  static std::unique_ptr<GnomePair> Start(VirtualDisplay& clientScreen, std::string& error) {
    std::unique_ptr<GnomePair> pair(new GnomePair);
    pair->desktop_ = tandrel::wayland_e2e::GnomeDesktop::Start(kGnomeWidth, kGnomeHeight, error);
    if (pair->desktop_ == nullptr) return nullptr;
    SeedSettings(pair->serverHome_.path, 1111, {2222});
    SeedSettings(pair->clientHome_.path, 2222);
    tandrel::wayland_e2e::KeepRemoteDesktopChoice(pair->serverHome_.path, pair->desktop_->RememberedRemoteDesktopToken());
    pair->probe_ = std::make_unique<tandrel::wayland_e2e::ProbeWindow>(*pair->desktop_);
    if (pair->probe_->WaitFor("ready", 10s) < 0) return error = "the probe window did not start", nullptr;
    pair->user_ = std::make_unique<tandrel::wayland_e2e::UserInput>(pair->desktop_->ConnectUserInput());
    if (!pair->user_->Connected()) return error = "the user's input: " + pair->user_->Error(), nullptr;
    const std::string port = std::to_string(tandrel::testing::FreePort());
    pair->server_ = std::make_unique<tandrel::wayland_e2e::WaylandProgram>(
        *pair->desktop_, pair->serverHome_.path,
        std::vector<std::string>{"--server", "--allow-nonlocal", "--port", port});
    if (!pair->server_->WaitForText("The desktop lets the other computer drive this one's mouse and keyboard"))
      return error = "the server's remote desktop did not start\n" + pair->server_->Output(), nullptr;
    pair->client_ = std::make_unique<Program>(
        clientScreen, pair->clientHome_.path,
        std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", port});
    return pair;
  }
  bool WaitConnected() override { return client_->WaitForText("Handshake with: "); }
  std::string LinkLine() {
    const std::string expected = "The connection is encrypted; the client's key: ";
    if (!server_->WaitForText(expected)) return {};
    const std::string output = server_->Output();
    const std::size_t at = output.find(expected);
    return output.substr(at, output.find('\n', at) - at);
  }
  pid_t Pid(Side side) override { return side == kServer ? server_->Process().Pid() : client_->Process().Pid(); }
  std::string Output() override {
    return (server_ ? server_->Output() : "") + (client_ ? client_->Output() : "") + desktop_->Logs();
  }
  tandrel::wayland_e2e::UserInput& User() { return *user_; }
  tandrel::wayland_e2e::ProbeWindow& Probe() { return *probe_; }

 protected:
  void Stopped() override {
    server_->Process().Wait(10s);
    client_->Process().Wait(10s);
  }

 private:
  GnomePair() = default;
  std::unique_ptr<tandrel::wayland_e2e::GnomeDesktop> desktop_;
  TempDir serverHome_, clientHome_;
  std::unique_ptr<tandrel::wayland_e2e::ProbeWindow> probe_;
  std::unique_ptr<tandrel::wayland_e2e::UserInput> user_;
  std::unique_ptr<tandrel::wayland_e2e::WaylandProgram> server_;
  std::unique_ptr<Program> client_;
};

// The GNOME pointer into the desktop's top left corner (its devices move only relatively;
// the left edge faces nothing), then by `x`, `y` from there.
void GnomePointerAt(tandrel::wayland_e2e::UserInput& user, int x, int y) {
  user.Move(-4 * kGnomeWidth, -4 * kGnomeHeight);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  user.Move(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// Where the pointer stands in the probe window after the lines from `from` on, if it is over
// the window.
std::optional<std::array<int, 2>> WindowPosition(tandrel::wayland_e2e::ProbeWindow& probe, std::size_t from) {
  const std::vector<std::string> lines = probe.Lines();
  for (std::size_t i = lines.size(); i-- > from;) {
    int x = 0, y = 0;
    if (lines[i] == "leave") return std::nullopt;
    if (std::sscanf(lines[i].c_str(), "motion %d %d", &x, &y) == 2 ||
        std::sscanf(lines[i].c_str(), "enter %d %d", &x, &y) == 2)
      return std::array<int, 2>{x, y};
  }
  return std::nullopt;
}

// The GNOME pointer over a place of the probe window that no other window covers (the
// server's own panel shows in the middle of the desktop, and a pointer over it would make it
// handle hover), at least `margin` from the desktop's edges; its position in the window.
std::optional<std::array<int, 2>> GnomePointerOverWindow(tandrel::wayland_e2e::UserInput& user,
                                                         tandrel::wayland_e2e::ProbeWindow& probe, int margin) {
  const int places[][2] = {{kGnomeWidth - margin, kGnomeHeight / 2}, {margin, margin},
                           {kGnomeWidth - margin, margin},           {margin, kGnomeHeight - margin},
                           {kGnomeWidth - margin, kGnomeHeight - margin}};
  for (const auto& place : places) {
    const std::size_t from = probe.LineCount();
    GnomePointerAt(user, place[0], place[1]);
    // A move there and back: the window is told where the pointer stands.
    user.Move(1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    user.Move(-1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (auto position = WindowPosition(probe, from)) return position;
  }
  return std::nullopt;
}

// The floor of GNOME's method: the user's relative moves through the desktop's EIS timed as
// the motion a Wayland client gets (the probe window's line, read as it comes). A move is
// named by the window position it leads to, as on the X display.
Figures MeasureWindowMoves(GnomePair& pair, int count, int hz) {
  tandrel::wayland_e2e::UserInput& user = pair.User();
  tandrel::wayland_e2e::ProbeWindow& probe = pair.Probe();
  // The spiral stays within kProbeReach of its start, which stays clear of the right edge.
  const std::optional<std::array<int, 2>> start = GnomePointerOverWindow(user, probe, 160);
  if (!start) {
    std::fprintf(stderr, "gnome: no place of the probe window is free of other windows\n%s",
                 probe.Transcript().c_str());
    return Summarize({}, count);
  }
  const std::vector<std::array<int, 2>> moves = Spiral(count, 4);
  std::map<std::array<int, 2>, Clock::time_point> sentAt;
  std::mutex lock;
  std::vector<double> latencies;
  std::atomic<bool> done{false};
  std::size_t seen = probe.LineCount();
  std::thread collector([&] {
    for (;;) {
      bool any = false;
      probe.WaitFor(
          [&](const std::string& line) {
            const auto at = Clock::now();
            ++seen;
            any = true;
            std::array<int, 2> position{};
            if (std::sscanf(line.c_str(), "motion %d %d", &position[0], &position[1]) != 2) return false;
            std::lock_guard guard(lock);
            const auto found = sentAt.find(position);
            if (found != sentAt.end()) {
              latencies.push_back(Micros(at - found->second));
              sentAt.erase(found);
            }
            return false;
          },
          std::chrono::milliseconds(done ? 300 : 50), seen);
      if (done && !any) break;
    }
  });
  const auto period = std::chrono::nanoseconds(1000000000 / hz);
  auto next = Clock::now();
  std::array<int, 2> target = *start;
  for (const auto& step : moves) {
    target = {target[0] + step[0], target[1] + step[1]};
    std::this_thread::sleep_until(next);
    {
      std::lock_guard guard(lock);
      sentAt[target] = Clock::now();
    }
    user.Move(step[0], step[1]);
    next += period;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  collector.join();
  return Summarize(latencies, count);
}

// The GNOME user pushes the pointer against the right edge, step by step, until the X
// display's pointer shows the crossing; then the X pointer to the probe's place.
bool HandOverFromGnome(GnomePair& pair, VirtualDisplay& clientScreen) {
  GnomePointerAt(pair.User(), kGnomeWidth - 40, kGnomeHeight / 2);
  const auto before = Pointer(clientScreen);
  for (int i = 0; i < 20; ++i) {
    pair.User().Move(10, 0);
    if (WaitFor([&] { return Pointer(clientScreen) != before; }, 300ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return BringToProbe([&](int dx, int dy) { pair.User().Move(dx, dy); }, clientScreen);
    }
  }
  return false;
}
#endif

// A tool attached to a running program for the 1000 Hz burst (strace counting system calls
// of all its threads, or perf sampling where its CPU goes), stopped with SIGINT, which makes
// both write their summary.
class Attached {
 public:
  Attached(std::vector<std::string> argv, const std::string& log) : log_(log), child_(std::move(argv), {}, log_) {
    // strace says when it holds a thread (the others follow at once); perf says nothing,
    // so it is given a moment.
    WaitFor([&] { return ReadWholeFile(log_).find("attached") != std::string::npos; }, 1s);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Attached() {
    child_.Signal(SIGINT);
    child_.Wait(30s);
  }

 private:
  std::string log_;
  Child child_;
};

std::vector<std::unique_ptr<Attached>> AttachTools(const Options& options, const std::string& name, pid_t pid) {
  std::vector<std::unique_ptr<Attached>> tools;
  if (!options.straceDir.empty()) {
    const std::string file = options.straceDir + "/" + name + ".txt";
    tools.push_back(std::make_unique<Attached>(
        std::vector<std::string>{"/usr/bin/strace", "-c", "-f", "-p", std::to_string(pid), "-o", file}, file + ".log"));
  }
  if (!options.perfDir.empty()) {
    const std::string file = options.perfDir + "/" + name + ".data";
    tools.push_back(std::make_unique<Attached>(
        std::vector<std::string>{"/usr/bin/perf", "record", "-q", "-g", "-F", "4000", "-p", std::to_string(pid), "-o",
                                 file},
        file + ".log"));
  }
  return tools;
}

enum Kind { kOurs, kPlain, kPeer, kFloor, kGnome };

// One program's run in a round: its two displays, the program on them and the probe's
// watch of the injecting one. Start measures everything before the 1000 Hz burst; the burst
// is taken in slices interleaved with the other programs' (the speed of a virtual machine
// drifts over seconds, and a ratio is only fair between moves made under the same
// conditions); Finish measures the rest and stops the program.
class Run {
 public:
  Run(Kind kind, const Options& options)
      : kind_(kind),
        options_(options),
        name_(kind == kPeer    ? "peer"
              : kind == kOurs  ? "ours"
              : kind == kPlain ? "plain"
              : kind == kGnome ? "gnome"
                               : "floor"),
        serverScreen_(kind == kGnome ? nullptr
                                     : std::make_unique<VirtualDisplay>(std::to_string(kWidth) + "x" +
                                                                        std::to_string(kHeight) + "x24")),
        clientScreen_(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24") {
    if (serverScreen_ != nullptr) {
      forward_ = XTestMover(serverScreen_->X());
      type_ = XTestTypist(serverScreen_->X());
    }
  }

  Kind Which() const { return kind_; }

  bool Start() {
#ifdef TANDREL_WAYLAND
    if (kind_ == kGnome) return StartGnome();
#endif
    if (!serverScreen_->Ready() || !clientScreen_.Ready()) {
      std::fprintf(stderr, "%s: cannot start Xvfb\n", name_);
      return false;
    }
    VirtualDisplay& serverScreen = *serverScreen_;
    AccelerationOff(serverScreen.X());
    AccelerationOff(clientScreen_.X());
    if (kind_ == kPeer)
      contender_ = std::make_unique<Peer>(serverScreen, clientScreen_);
    else if (kind_ == kOurs || kind_ == kPlain)
      contender_ = std::make_unique<Ours>(serverScreen, clientScreen_, kind_ == kPlain);
    else
      contender_ = std::make_unique<Floor>(serverScreen, clientScreen_);
    if (!contender_->WaitConnected()) return Fail("the client did not connect");
    if (kind_ == kOurs || kind_ == kPlain) {
      round_.linkLine = static_cast<Ours&>(*contender_).LinkLine();
      if (round_.linkLine.empty())
        return Fail(kind_ == kOurs ? "the link is not sealed" : "the link is sealed, though both run --plain-wire");
    }
    // A client may put its pointer somewhere of its own once connected (the peer's jumps to
    // the middle of its screen); that must be over before the probe follows the pointer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clientDevices_ = std::make_unique<RawWatcher>(clientScreen_.Name());
    RawWatcher& clientDevices = *clientDevices_;
    Display* clientX = clientScreen_.X();

    // The floor of a program forwards motion only, and from the start: no idle, no
    // hand-over, no keys.
    if (kind_ == kFloor) {
      if (!BringToProbe(nudge(), clientScreen_)) return Fail("the pointer did not come to the probe's place");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      round_.moves200 = MeasureMoves(forward_, clientScreen_, clientDevices, options_.count, 200, &round_);
      return true;
    }

    // The floor of the method: XTest to XInput2 on the injecting display, no program in
    // between (relative moves, as the forwarded ones are sent).
    if (WindowUnderProbe(clientScreen_)) round_.probeOverWindow = true;
    MoveTo(clientScreen_, kProbeX, kProbeY);
    round_.floor200 = MeasureMoves(XTestMover(clientX), clientScreen_, clientDevices, options_.count, 200);
    MoveTo(clientScreen_, kProbeX, kProbeY);
    round_.floor1000 = MeasureMoves(XTestMover(clientX), clientScreen_, clientDevices, options_.count, 1000);

    MeasureIdle();
    // From here on the server forwards.
    if (!HandOver(serverScreen, clientScreen_, clientDevices)) return Fail("the server did not hand over");
    return MeasureForwardedAt200();
  }

#ifdef TANDREL_WAYLAND
  // The GNOME pair: the same probe and the same rows, the moves made by the GNOME user's own
  // devices; the floor of the method is GNOME's own, from its EIS to a Wayland window.
  bool StartGnome() {
    if (!clientScreen_.Ready()) {
      std::fprintf(stderr, "%s: cannot start Xvfb\n", name_);
      return false;
    }
    AccelerationOff(clientScreen_.X());
    std::string error;
    std::unique_ptr<GnomePair> pair = GnomePair::Start(clientScreen_, error);
    if (pair == nullptr) {
      std::fprintf(stderr, "%s: %s\n", name_, error.c_str());
      failed_ = true;
      return false;
    }
    GnomePair& gnome = *pair;
    contender_ = std::move(pair);
    if (!contender_->WaitConnected()) return Fail("the client did not connect");
    round_.linkLine = gnome.LinkLine();
    if (round_.linkLine.empty()) return Fail("the link is not sealed");
    forward_ = [&gnome](int dx, int dy) { gnome.User().Move(dx, dy); };
    // The letters are typed on GNOME by their evdev codes, which are the X key codes less 8.
    type_ = [&gnome](int keycode, bool press) { gnome.User().Key(static_cast<uint32_t>(keycode - 8), press); };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clientDevices_ = std::make_unique<RawWatcher>(clientScreen_.Name());
    round_.floor200 = MeasureWindowMoves(gnome, options_.count, 200);
    round_.floor1000 = MeasureWindowMoves(gnome, options_.count, 1000);
    MeasureIdle();
    if (!HandOverFromGnome(gnome, clientScreen_)) return Fail("the server did not hand over");
    return MeasureForwardedAt200();
  }
#endif

  // A slice of the 1000 Hz burst, with the CPU both sides take over it and the 300 ms the
  // probe then waits for stragglers: a program that falls behind is still forwarding then.
  bool Slice(int moves) {
    if (!BringToProbe(nudge(), clientScreen_)) return Fail("the pointer did not come back to the probe's place");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<Attached>> tools;
    if (kind_ != kFloor)
      for (Side side : {kServer, kClient})
        for (auto& tool : AttachTools(options_, std::string(name_) + (side == kServer ? "-server" : "-client"),
                                      contender_->Pid(side)))
          tools.push_back(std::move(tool));
    // A burst's first moves after a pause wake a machine that has been idle for seconds; in
    // one long burst they are a few of its moves, in slices they would be many. Each slice
    // starts warm: a few moves first, not counted.
    CollectMoves(forward_, clientScreen_, *clientDevices_, kWarmUpMoves, 1000, &round_);
    const pid_t server = contender_->Pid(kServer), client = contender_->Pid(kClient);
    const double server0 = CpuSeconds(server), client0 = CpuSeconds(client);
    const std::vector<double> latencies =
        CollectMoves(forward_, clientScreen_, *clientDevices_, moves, 1000, &round_);
    busy_[kServer] += CpuSeconds(server) - server0;
    busy_[kClient] += CpuSeconds(client) - client0;
    latencies_.insert(latencies_.end(), latencies.begin(), latencies.end());
    moves_ += moves;
    return true;
  }

  std::optional<Round> Finish() {
    if (contender_ == nullptr || failed_) return std::nullopt;
    round_.moves1000 = Summarize(latencies_, moves_);
    // As a share of one core over the burst's own time (the moves at 1000 Hz and one
    // straggler wait), whatever the slices' pauses between them.
    const double burstSeconds = moves_ / 1000.0 + 0.3;
    for (Side side : {kServer, kClient}) {
      round_.busyCpu[side] = busy_[side] / burstSeconds * 100;
      round_.usPerMove[side] = busy_[side] * 1e6 / std::max(moves_, 1);
    }
    if (kind_ != kFloor) {
      if (!options_.straceDir.empty())
        std::ofstream(options_.straceDir + "/" + name_ + "-moves.txt") << moves_ << "\n";
      if (!options_.perfDir.empty())
        std::ofstream(options_.perfDir + "/" + name_ + "-moves.txt") << moves_ << "\n";
      round_.keys200 = MeasureKeys(type_, clientScreen_, *clientDevices_, options_.count, 200);
      round_.residentMb[kServer] = ResidentMb(contender_->Pid(kServer));
      round_.residentMb[kClient] = ResidentMb(contender_->Pid(kClient));
    }
    contender_->Stop();
    return round_;
  }

  bool Failed() const { return failed_; }

  static constexpr int kWarmUpMoves = 50;

 private:
  // The moves that bring the pointer to the probe's place, each waited for on X.
  Mover nudge() {
    if (serverScreen_ == nullptr) return forward_;
    return [this](int dx, int dy) { MoveBy(*serverScreen_, dx, dy); };
  }

  // Both sides' CPU while connected and idle.
  void MeasureIdle() {
    const pid_t server = contender_->Pid(kServer), client = contender_->Pid(kClient);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double serverIdle0 = CpuSeconds(server), clientIdle0 = CpuSeconds(client);
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.idleSeconds));
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    round_.idleCpu[kServer] = (CpuSeconds(server) - serverIdle0) / idleSeconds * 100;
    round_.idleCpu[kClient] = (CpuSeconds(client) - clientIdle0) / idleSeconds * 100;
  }

  // Once handed over: the forwarded moves at 200 Hz.
  bool MeasureForwardedAt200() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (WindowUnderProbe(clientScreen_)) round_.probeOverWindow = true;
    round_.moves200 = MeasureMoves(forward_, clientScreen_, *clientDevices_, options_.count, 200, &round_);
    return true;
  }

  bool Fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n%s", name_, what, contender_ ? contender_->Output().c_str() : "");
    if (contender_) contender_->Stop();
    failed_ = true;
    return false;
  }

  Kind kind_;
  const Options& options_;
  const char* name_;
  std::unique_ptr<VirtualDisplay> serverScreen_;  // none where the server runs on GNOME
  VirtualDisplay clientScreen_;
  Mover forward_;  // a move made on the forwarding side
  Typist type_;    // a key typed there
  std::unique_ptr<Contender> contender_;
  std::unique_ptr<RawWatcher> clientDevices_;
  Round round_;
  std::vector<double> latencies_;
  int moves_ = 0;
  double busy_[2] = {};
  bool failed_ = false;
};

// The median and spread of one figure over the rounds.
struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread Over(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// The median, and over several values their spread: "median (min..max)".
std::string Shown(const std::vector<double>& values, int decimals) {
  const Spread s = Over(values);
  char text[96];
  if (values.size() <= 1)
    std::snprintf(text, sizeof text, "%.*f", decimals, s.median);
  else
    std::snprintf(text, sizeof text, "%.*f (%.*f..%.*f)", decimals, s.median, decimals, s.min, decimals, s.max);
  return text;
}

template <typename Get>
std::string Cell(const std::vector<Round>& rounds, Get get, int decimals) {
  std::vector<double> values;
  for (const Round& round : rounds) values.push_back(get(round));
  return Shown(values, decimals);
}

// The latency rows of `rounds`, under a header.
struct LatencyRow {
  std::string label;
  Figures Round::*figures;
};
void PrintLatencyRows(const std::vector<Round>& rounds, const std::vector<LatencyRow>& rows) {
  std::printf("| %-34s | %-22s | %-22s | %-22s | %-14s |\n", "latency (us)", "p50", "p99", "max", "lost");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(24, '-').c_str(),
              std::string(24, '-').c_str(), std::string(24, '-').c_str(), std::string(16, '-').c_str());
  for (const auto& row : rows) {
    const auto field = row.figures;
    std::printf("| %-34s | %-22s | %-22s | %-22s | %-14s |\n", row.label.c_str(),
                Cell(rounds, [&](const Round& r) { return (r.*field).p50; }, 0).c_str(),
                Cell(rounds, [&](const Round& r) { return (r.*field).p99; }, 0).c_str(),
                Cell(rounds, [&](const Round& r) { return (r.*field).max; }, 0).c_str(),
                Cell(rounds, [&](const Round& r) { return static_cast<double>((r.*field).lost); }, 0).c_str());
  }
}

void PrintTable(const char* title, const std::vector<Round>& rounds, int count, const std::string& floor = "floor") {
  std::printf("\n%s", title);
  if (rounds.size() > 1) std::printf(": median (min..max) over %zu rounds", rounds.size());
  std::printf("\n\n");
  PrintLatencyRows(rounds, {
                               {floor + ", 200 Hz", &Round::floor200},
                               {floor + ", 1000 Hz", &Round::floor1000},
                               {std::to_string(count) + " moves at 200 Hz", &Round::moves200},
                               {std::to_string(count) + " moves at 1000 Hz", &Round::moves1000},
                               {std::to_string(count) + " key events at 200 Hz", &Round::keys200},
                           });
  std::printf("\n| %-34s | %-22s | %-22s |\n", "cost", "server (forwarding)", "client (injecting)");
  std::printf("|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(24, '-').c_str(),
              std::string(24, '-').c_str());
  const struct {
    const char* label;
    double (Round::*values)[2];
    int decimals;
  } costs[] = {
      {"CPU %, idle-connected", &Round::idleCpu, 3},
      {"CPU %, forwarding at 1000 Hz", &Round::busyCpu, 2},
      {"CPU us per move at 1000 Hz", &Round::usPerMove, 1},
      {"resident memory (VmRSS), MB", &Round::residentMb, 1},
  };
  for (const auto& cost : costs) {
    const auto field = cost.values;
    std::printf("| %-34s | %-22s | %-22s |\n", cost.label,
                Cell(rounds, [&](const Round& r) { return (r.*field)[kServer]; }, cost.decimals).c_str(),
                Cell(rounds, [&](const Round& r) { return (r.*field)[kClient]; }, cost.decimals).c_str());
  }
  int absolute = 0, relative = 0;
  for (const Round& r : rounds) absolute += r.absoluteMoves, relative += r.relativeMoves;
  std::printf("forwarded moves arrived as %d relative and %d absolute raw events\n", relative, absolute);
  if (std::any_of(rounds.begin(), rounds.end(), [](const Round& r) { return r.probeOverWindow; }))
    std::printf("WARNING: a window of the program lay under the probe's moves: its hover handling is counted\n");
  std::vector<std::string> said;
  for (const Round& r : rounds)
    if (!r.linkLine.empty() && std::find(said.begin(), said.end(), r.linkLine) == said.end()) said.push_back(r.linkLine);
  for (const std::string& line : said) std::printf("the server said: \"%s\"\n", line.c_str());
}

// A goal's outcome over the rounds: how many met it.
void PrintGoal(const char* goal, const std::vector<bool>& met) {
  const auto count = std::count(met.begin(), met.end(), true);
  if (met.size() == 1)
    std::printf("  %-58s %s\n", goal, met.front() ? "met" : "NOT met");
  else
    std::printf("  %-58s met in %zd of %zu rounds\n", goal, static_cast<std::ptrdiff_t>(count), met.size());
}

// Ratios and goals against the peer are taken within a round, from rounds where both completed.
using Pair = std::pair<Round, Round>;  // two programs' figures of one round: ours and the peer's, or a program's and the floor's

void PrintComparison(const std::vector<Pair>& pairs) {
  std::vector<double> latency, serverCpu, clientCpu;
  for (const auto& [ours, peer] : pairs) {
    latency.push_back(ours.moves1000.p50 / peer.moves1000.p50);
    serverCpu.push_back(ours.busyCpu[kServer] / peer.busyCpu[kServer]);
    clientCpu.push_back(ours.busyCpu[kClient] / peer.busyCpu[kClient]);
  }
  std::printf("\nratios, ours / peer, same round%s: p50 at 1000 Hz %s; forwarding CPU, server %s, client %s\n",
              pairs.size() > 1 ? " (median, min..max)" : "", Shown(latency, 2).c_str(), Shown(serverCpu, 2).c_str(),
              Shown(clientCpu, 2).c_str());
}

// What the secure link adds to this program's forwarding: the sealed run against the plain
// wire's, within a round. The CPU of a side over the burst, per forwarded move, includes all
// it does for a move; the difference is what sealing and opening the move's packets cost.
void PrintSealingCost(const std::vector<Pair>& sealedPlain) {
  std::vector<double> added[2], p50At200, p50At1000, p50Keys;
  for (const auto& [sealed, plain] : sealedPlain) {
    for (Side side : {kServer, kClient}) added[side].push_back(sealed.usPerMove[side] - plain.usPerMove[side]);
    p50At200.push_back(sealed.moves200.p50 / plain.moves200.p50);
    p50At1000.push_back(sealed.moves1000.p50 / plain.moves1000.p50);
    p50Keys.push_back(sealed.keys200.p50 / plain.keys200.p50);
  }
  std::printf("\nthe secure link's cost: sealed against the plain wire, same round%s\n\n",
              sealedPlain.size() > 1 ? " (median, min..max)" : "");
  std::printf("| %-34s | %-22s | %-22s |\n", "sealed - plain wire", "server (forwarding)", "client (injecting)");
  std::printf("|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(24, '-').c_str(),
              std::string(24, '-').c_str());
  std::printf("| %-34s | %-22s | %-22s |\n", "CPU us per forwarded move, 1000 Hz", Shown(added[kServer], 1).c_str(),
              Shown(added[kClient], 1).c_str());
  std::printf("\np50 ratio, sealed / plain wire: moves at 200 Hz %s; moves at 1000 Hz %s; key events at 200 Hz %s\n",
              Shown(p50At200, 3).c_str(), Shown(p50At1000, 3).c_str(), Shown(p50Keys, 3).c_str());
}

// What any forwarder needs on this machine, and how far each program stands from it.
void PrintFloor(const std::vector<Round>& floors, const std::vector<Pair>& oursFloor,
                const std::vector<Pair>& peerFloor, int count) {
  std::printf("\nthe floor of any forwarder (two processes that read a move, send it in a datagram, receive it and "
              "inject it; nothing else)");
  if (floors.size() > 1) std::printf(": median (min..max) over %zu rounds", floors.size());
  std::printf("\n\n");
  PrintLatencyRows(floors, {{std::to_string(count) + " moves at 200 Hz", &Round::moves200},
                            {std::to_string(count) + " moves at 1000 Hz", &Round::moves1000}});
  std::printf("CPU us per move at 1000 Hz: reading side %s, injecting side %s\n",
              Cell(floors, [](const Round& r) { return r.usPerMove[kServer]; }, 1).c_str(),
              Cell(floors, [](const Round& r) { return r.usPerMove[kClient]; }, 1).c_str());
  auto above = [](const std::vector<Pair>& pairs) {
    std::vector<double> values;
    for (const auto& [program, floor] : pairs) values.push_back(program.moves1000.p50 - floor.moves1000.p50);
    return Shown(values, 0);
  };
  std::printf("p50 at 1000 Hz above the floor, same round (us): ours %s", above(oursFloor).c_str());
  if (!peerFloor.empty()) {
    std::vector<double> ratios;
    int under = 0;
    for (const auto& [peer, floor] : peerFloor) {
      ratios.push_back(floor.moves1000.p50 / peer.moves1000.p50);
      under += floor.moves1000.p50 <= 0.5 * peer.moves1000.p50 ? 1 : 0;
    }
    std::printf(", peer %s\nthe floor / the peer's p50 at 1000 Hz: %s; at most 0.5 in %d of %zu rounds",
                above(peerFloor).c_str(), Shown(ratios, 2).c_str(), under, peerFloor.size());
  }
  std::printf("\n");
}

// The GNOME pair against the X11 pair, within a round: what the capture through the
// desktop adds.
void PrintGnomeAgainstX11(const std::vector<Pair>& gnomeX11) {
  if (gnomeX11.empty()) return;
  std::vector<double> p50, p99, server, client;
  for (const auto& [gnome, x11] : gnomeX11) {
    p50.push_back(gnome.moves1000.p50 - x11.moves1000.p50);
    p99.push_back(gnome.moves1000.p99 - x11.moves1000.p99);
    server.push_back(gnome.usPerMove[kServer] - x11.usPerMove[kServer]);
    client.push_back(gnome.usPerMove[kClient] - x11.usPerMove[kClient]);
  }
  std::printf("GNOME pair - X11 pair (sealed), same round%s: at 1000 Hz p50 %s us, p99 %s us; CPU us per move, "
              "server %s, client %s\n",
              gnomeX11.size() > 1 ? " (median, min..max)" : "", Shown(p50, 0).c_str(), Shown(p99, 0).c_str(),
              Shown(server, 1).c_str(), Shown(client, 1).c_str());
}

void PrintGoals(const std::vector<Round>& ours, const std::vector<Pair>& pairs, const std::vector<Pair>& sealedPlain) {
  std::printf("\ngoals:\n");
  if (!sealedPlain.empty()) {
    std::vector<bool> cpu, latency;
    for (const auto& [sealed, plain] : sealedPlain) {
      cpu.push_back(sealed.usPerMove[kServer] - plain.usPerMove[kServer] <= 10 &&
                    sealed.usPerMove[kClient] - plain.usPerMove[kClient] <= 10);
      latency.push_back(sealed.moves1000.p50 <= 1.05 * plain.moves1000.p50);
    }
    PrintGoal("sealing adds at most 10 us CPU per move, both sides", cpu);
    PrintGoal("sealed p50 at 1000 Hz within 5 % of the plain wire's", latency);
  }
  if (!pairs.empty()) {
    std::vector<bool> latency, cpu;
    for (const auto& [our, peer] : pairs) {
      latency.push_back(our.moves1000.p50 <= 0.5 * peer.moves1000.p50);
      cpu.push_back(our.busyCpu[kServer] <= peer.busyCpu[kServer] / 3 &&
                    our.busyCpu[kClient] <= peer.busyCpu[kClient] / 3);
    }
    PrintGoal("p50 at 1000 Hz at most 0.5 x the peer's (in most rounds)", latency);
    PrintGoal("forwarding CPU at most 1/3 of the peer's, both sides", cpu);
  }
  std::vector<bool> p99, loss, idle, memory;
  for (const Round& r : ours) {
    p99.push_back(r.moves1000.p99 < 2000);
    loss.push_back(r.moves200.lost == 0 && r.moves1000.lost == 0 && r.keys200.lost == 0);
    idle.push_back(r.idleCpu[kServer] <= 0.3 && r.idleCpu[kClient] <= 0.3);
    memory.push_back(r.residentMb[kServer] <= 40 && r.residentMb[kClient] <= 40);
  }
  PrintGoal("p99 at 1000 Hz under 2 ms", p99);
  PrintGoal("no loss (moves at 200 and 1000 Hz, keys)", loss);
  PrintGoal("idle-connected CPU at most 0.3 % of a core, both sides", idle);
  PrintGoal("resident memory at most 40 MB, both sides", memory);
}

std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc)
      options.rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--no-peer")
      options.peer = false;
    else if (arg == "--no-plain")
      options.plain = false;
    else if (arg == "--no-floor")
      options.floor = false;
    else if (arg == "--no-gnome")
      options.gnome = false;
    else if (arg == "--slices" && i + 1 < argc)
      options.slices = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--quick")
      options.count = 200, options.idleSeconds = 2, options.slices = 2;
    else if (arg == "--strace-dir" && i + 1 < argc)
      options.straceDir = argv[++i];
    else if (arg == "--perf-dir" && i + 1 < argc)
      options.perfDir = argv[++i];
    else
      return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = Parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: %s [--rounds N] [--no-peer] [--no-plain] [--no-floor] [--no-gnome] [--slices N] [--quick] [--strace-dir DIR] [--perf-dir DIR]\n", argv[0]);
    return 2;
  }
  Options options = *parsed;
#ifdef TANDREL_WAYLAND
  // The test desktop's calls on its bus need an application object.
  std::unique_ptr<QCoreApplication> application;
  if (options.gnome) application = std::make_unique<QCoreApplication>(argc, argv);
#else
  options.gnome = false;
#endif
  // A tool attached writes its summary per attachment: one slice, one summary.
  if (!options.straceDir.empty() || !options.perfDir.empty()) options.slices = 1;
  const bool peerInstalled = PeerInstalled();
  if (options.peer && !peerInstalled) options.peer = false;
  std::vector<Round> ours, plains, peer, floors, gnomes;
  std::vector<Pair> pairs, sealedPlain, gnomeX11;
  std::vector<Pair> oursFloor, peerFloor;
  const auto start = Clock::now();
  for (int i = 0; i < options.rounds; ++i) {
    // All of the round's programs run side by side, each on displays of its own; only the
    // one being measured is sent moves, the others sit idle-connected meanwhile.
    std::vector<std::unique_ptr<Run>> runs;
    for (Kind kind : {kOurs, kPlain, kPeer, kFloor, kGnome})
      if (kind == kOurs || (kind == kPlain && options.plain) || (kind == kPeer && options.peer) ||
          (kind == kFloor && options.floor) || (kind == kGnome && options.gnome))
        runs.push_back(std::make_unique<Run>(kind, options));
    for (auto& run : runs) run->Start();
    const int slices = std::max(1, std::min(options.slices, options.count));
    for (int slice = 0; slice < slices; ++slice) {
      // The order turns each slice, so that no program always follows the same one.
      for (std::size_t k = 0; k < runs.size(); ++k) {
        Run& run = *runs[(k + static_cast<std::size_t>(slice)) % runs.size()];
        const int moves = options.count / slices + (slice < options.count % slices ? 1 : 0);
        if (!run.Failed()) run.Slice(moves);
      }
    }
    std::optional<Round> our, plain, their, least, gnome;
    for (auto& run : runs) {
      const std::optional<Round> round = run->Finish();
      const Kind kind = run->Which();
      (kind == kOurs ? our : kind == kPlain ? plain : kind == kPeer ? their : kind == kGnome ? gnome : least) = round;
    }
    runs.clear();
    if (our) ours.push_back(*our);
    if (plain) plains.push_back(*plain);
    if (their) peer.push_back(*their);
    if (least) floors.push_back(*least);
    if (gnome) gnomes.push_back(*gnome);
    if (gnome && our) gnomeX11.emplace_back(*gnome, *our);
    if (our && their) pairs.emplace_back(*our, *their);
    if (our && plain) sealedPlain.emplace_back(*our, *plain);
    if (our && least) oursFloor.emplace_back(*our, *least);
    if (their && least) peerFloor.emplace_back(*their, *least);
    std::fprintf(stderr, "round %d of %d done after %.0f s; p50/p99 at 1000 Hz (us):", i + 1, options.rounds,
                 std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& [label, round] : {std::pair{"sealed", &our}, std::pair{"plain", &plain}, std::pair{"peer", &their},
                                       std::pair{"floor", &least}, std::pair{"gnome", &gnome}})
      if (*round) std::fprintf(stderr, " %s %.0f/%.0f", label, (*round)->moves1000.p50, (*round)->moves1000.p99);
    std::fprintf(stderr, "\n");
  }
  if (ours.empty()) {
    std::fprintf(stderr, "no round of ours completed\n");
    return 1;
  }
  if (!options.straceDir.empty() || !options.perfDir.empty())
    std::printf("(with a tool attached during the 1000 Hz burst: the figures below are not comparable)\n");
  std::printf("two %dx%d Xvfb displays, the client right of the server, on loopback\n", kWidth, kHeight);
  PrintTable("Tandrel (sealed)", ours, options.count);
  if (!plains.empty()) PrintTable("Tandrel (plain wire)", plains, options.count);
  if (!sealedPlain.empty()) PrintSealingCost(sealedPlain);
  if (options.peer && !peer.empty()) {
    PrintTable("peer", peer, options.count);
    PrintComparison(pairs);
  } else if (!peerInstalled) {
    std::printf("\nthe peer is not installed (%s, %s): our figures only\n", kPeerServer, kPeerClient);
  } else {
    std::printf("\nthe peer was not measured: our figures only\n");
  }
  if (!floors.empty()) PrintFloor(floors, oursFloor, peerFloor, options.count);
  if (!gnomes.empty()) {
    std::printf("\nGNOME to X11: the server on headless GNOME under Wayland (%dx%d), its client on a %dx%d Xvfb "
                "display on its right, on loopback; the moves made by the GNOME user's own devices (the desktop's "
                "EIS)\n",
                kGnomeWidth, kGnomeHeight, kWidth, kHeight);
    PrintTable("Tandrel (sealed), GNOME to X11", gnomes, options.count, "floor, EIS to a window");
    std::printf("the floor: GNOME's own path, the user's EIS move to the motion a Wayland window gets\n");
    PrintGnomeAgainstX11(gnomeX11);
  } else if (options.gnome) {
    std::printf("\nno round of the GNOME-to-X11 pair completed\n");
  }
  PrintGoals(ours, pairs, sealedPlain);
  return 0;
}
