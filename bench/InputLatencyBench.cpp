// Forwarding latency and cost on two virtual X displays: moves injected with XTest on the
// forwarding computer's display, observed as raw XInput2 events on the injecting one,
// both timestamped in this process. Prints p50, p99, max and losses for 2000 moves at
// 200 Hz and at 1000 Hz, the floor of the method (XTest to XInput2 on one display), and
// both programs' CPU while idle-connected and while forwarding at 1000 Hz.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/Harness.h"
#include "support/FreePort.h"

using namespace tandrel::e2e;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  int lost = 0;
};

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sends `count` relative moves at `hz` on `from`, each identified by its distance and
// direction, and times their arrival as raw motion on `watch`.
Figures Measure(const std::string& fromDisplay, RawWatcher& watch, int count, int hz) {
  watch.Drain();
  std::map<int, Clock::time_point> sentAt;  // key: signed distance
  std::mutex lock;
  std::vector<double> latencies;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    while (!done || latencies.size() < static_cast<std::size_t>(count)) {
      const bool any = watch.WaitFor([&](const RawWatcher::Event& e) {
        if (e.type != XI_RawMotion) return false;
        std::lock_guard guard(lock);
        auto found = sentAt.find(static_cast<int>(e.dx));
        if (found != sentAt.end()) {
          latencies.push_back(std::chrono::duration<double, std::micro>(e.at - found->second).count());
          sentAt.erase(found);
        }
        return false;
      }, std::chrono::milliseconds(done ? 300 : 50));
      if (done && !any) break;
    }
  });
  Display* from = XOpenDisplay(fromDisplay.c_str());
  const auto period = std::chrono::nanoseconds(1000000000 / hz);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int distance = (i / 2) % 100 + 1;
    const int dx = (i % 2 == 0) ? distance : -distance;  // pairs cancel: the pointer stays put
    std::this_thread::sleep_until(next);
    {
      std::lock_guard guard(lock);
      sentAt[dx] = Clock::now();
    }
    XTestFakeRelativeMotionEvent(from, dx, 0, CurrentTime);
    XFlush(from);
    next += period;
  }
  XCloseDisplay(from);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  receiver.join();
  std::sort(latencies.begin(), latencies.end());
  Figures figures;
  if (!latencies.empty()) {
    figures.p50 = latencies[latencies.size() / 2];
    figures.p99 = latencies[static_cast<std::size_t>(0.99 * (latencies.size() - 1))];
    figures.max = latencies.back();
  }
  figures.lost = count - static_cast<int>(latencies.size());
  return figures;
}

void Print(const char* what, const Figures& f) {
  std::printf("| %-46s | %8.0f | %8.0f | %8.0f | %5d |\n", what, f.p50, f.p99, f.max, f.lost);
}

}  // namespace

int main() {
  VirtualDisplay serverScreen("1280x720x24");
  VirtualDisplay clientScreen("1280x720x24");
  if (!serverScreen.Ready() || !clientScreen.Ready()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  TempDir serverHome, clientHome;
  SeedSettings(serverHome.path, 1111, {2222});
  SeedSettings(clientHome.path, 2222);
  const std::string port = std::to_string(tandrel::testing::FreePort());
  Program server(serverScreen, serverHome.path, {"--server", "--allow-nonlocal", "--port", port});
  Program client(clientScreen, clientHome.path, {"--client", "127.0.0.1", "--right", "--auto-connect", "--port", port});
  if (!client.WaitForText("Handshake with: ")) {
    std::fprintf(stderr, "the client did not connect\n%s%s", server.Output().c_str(), client.Output().c_str());
    return 1;
  }
  RawWatcher clientDevices(clientScreen.Name());
  const int count = 2000;

  // The floor: XTest to XInput2 on one display, no program in between.
  const Figures floor200 = Measure(clientScreen.Name(), clientDevices, count, 200);

  // Idle while connected.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleSeconds = 10;
  const double serverIdle0 = CpuSeconds(server.Process().Pid()), clientIdle0 = CpuSeconds(client.Process().Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double serverIdle = (CpuSeconds(server.Process().Pid()) - serverIdle0) / idleSeconds * 100;
  const double clientIdle = (CpuSeconds(client.Process().Pid()) - clientIdle0) / idleSeconds * 100;

  // The server's pointer onto its right edge: from now on it forwards.
  XTestFakeMotionEvent(serverScreen.X(), 0, 640, 360, CurrentTime);
  XSync(serverScreen.X(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  XTestFakeMotionEvent(serverScreen.X(), 0, 1279, 360, CurrentTime);
  XSync(serverScreen.X(), False);
  if (!WaitFor([&] { return !serverScreen.FindShownWindows("FormMouseCapture").empty(); }, 5s)) {
    std::fprintf(stderr, "the server did not hand over\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const Figures at200 = Measure(serverScreen.Name(), clientDevices, count, 200);
  const double serverBusy0 = CpuSeconds(server.Process().Pid()), clientBusy0 = CpuSeconds(client.Process().Pid());
  const auto busyStart = Clock::now();
  const Figures at1000 = Measure(serverScreen.Name(), clientDevices, count, 1000);
  const double busySeconds = std::chrono::duration<double>(Clock::now() - busyStart).count();
  const double serverBusy = (CpuSeconds(server.Process().Pid()) - serverBusy0) / busySeconds * 100;
  const double clientBusy = (CpuSeconds(client.Process().Pid()) - clientBusy0) / busySeconds * 100;

  std::printf("| %-46s | p50 (us) | p99 (us) | max (us) | lost  |\n", "moves, forwarding computer to injecting one");
  std::printf("|%s|----------|----------|----------|-------|\n", std::string(48, '-').c_str());
  Print("floor: XTest to XInput2 on one display, 200 Hz", floor200);
  Print("forwarded, 2000 moves at 200 Hz", at200);
  Print("forwarded, 2000 moves at 1000 Hz", at1000);
  std::printf("\nCPU, %% of one core      | server (forwarding) | client (injecting)\n");
  std::printf("idle, connected (%.0f s)  | %19.2f | %18.2f\n", idleSeconds, serverIdle, clientIdle);
  std::printf("forwarding at 1000 Hz   | %19.2f | %18.2f\n", serverBusy, clientBusy);

  server.Process().Signal(SIGTERM);
  client.Process().Signal(SIGTERM);
  server.Process().Wait(10s);
  client.Process().Wait(10s);
  return 0;
}
