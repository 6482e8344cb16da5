// A demonstration on a machine without a desktop: two virtual screens, a server on one
// and a client on the other over loopback, one mouse and one keyboard driving both. The
// pointer is pushed across the edge and back with XTest, keys are typed and a button
// clicked; both computers' log lines are printed, each screen is saved as a picture, and
// the forwarding latency is measured.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "e2e/Harness.h"
#include "support/FreePort.h"

using namespace tandrel::e2e;

namespace {

// These must agree with the size strings given to the virtual displays in main, as the edge
// position is worked out from them.
constexpr int Width = 1280;
constexpr int Height = 720;

void Say(const std::string& text) { std::cout << "demo: " << text << std::endl; }

// Prints the lines a program logged since the last call.
class LogTail {
 public:
  // The program is held by reference and must outlive this object.
  LogTail(std::string name, Program& program) : name_(std::move(name)), program_(program) {}
  // Fetches the whole output each time and prints the complete lines past printed_. An unfinished
  // line waits for a later call: after "a\nbc" the mark stands at 2, and once the output is
  // "a\nbcd\n" the next call prints "bcd".
  void Print() {
    const std::string text = program_.Output();
    std::size_t start = printed_;
    for (std::size_t end = text.find('\n', start); end != std::string::npos; end = text.find('\n', start)) {
      const std::string line = text.substr(start, end - start);
      if (line.rfind("QStandardPaths", 0) != 0) std::cout << "  [" << name_ << "] " << line << "\n";
      start = end + 1;
    }
    printed_ = start;
    std::cout.flush();
  }

 private:
  std::string name_;
  Program& program_;
  std::size_t printed_ = 0;
};


// A failed capture gives back a message in place of the path. Both end up in the closing list of
// pictures, so a missing tool doesn't stop the demo.
std::string Screenshot(VirtualDisplay& d, const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name + ".png";
  const std::string command = "import -display " + d.Name() + " -window root " + path + " 2>/dev/null";
  return std::system(command.c_str()) == 0 ? path : std::string("(no picture: ImageMagick's import failed)");
}

}  // namespace

int main() {
  VirtualDisplay serverScreen("1280x720x24");
  VirtualDisplay clientScreen("1280x720x24");
  if (!serverScreen.Ready() || !clientScreen.Ready()) {
    std::cerr << "demo: cannot start the virtual screens (is Xvfb installed?)\n";
    return 1;
  }
  TempDir serverHome;
  TempDir clientHome;
  const std::string pictures = "/tmp/tandrel-demo";
  std::filesystem::create_directories(pictures);
  SeedSettings(serverHome.path, 1111, {2222});  // the client was admitted before
  SeedSettings(clientHome.path, 2222);
  const std::string port = std::to_string(tandrel::testing::FreePort());

  Say("virtual screens " + serverScreen.Name() + " (server) and " + clientScreen.Name() +
      " (client, standing on the server's right), port " + port);
  Program server(serverScreen, serverHome.path, {"--server", "--allow-nonlocal", "--port", port}, "left-desk");
  LogTail serverLog("server", server);
  // The client connects by itself as soon as it starts, so the server has to be listening before
  // it is launched.
  if (!server.WaitForLine("Accepting connections")) {
    serverLog.Print();
    return 1;
  }
  Program client(clientScreen, clientHome.path, {"--client", "127.0.0.1", "--right", "--auto-connect", "--port", port},
                 "right-desk");
  LogTail clientLog("client", client);
  // The result is kept and tested after both logs are printed, so a failed connection still shows
  // what each side said.
  const bool connected = client.WaitForText("Handshake with: ");
  serverLog.Print();
  clientLog.Print();
  if (!connected) {
    std::cerr << "demo: the client did not connect\n";
    return 1;
  }

  RawWatcher clientDevices(clientScreen.Name());
  Say("the server's pointer goes to its right edge...");
  // Starting from the middle makes the next move a real crossing to column 1279, the last one, on
  // the side where --right puts the client.
  MoveTo(serverScreen, Width / 2, Height / 2);
  std::this_thread::sleep_for(200ms);
  MoveTo(serverScreen, Width - 1, Height / 2);
  // The overlay on the server's screen is the sign that forwarding has begun. Everything injected
  // there afterwards is meant for the client.
  if (!WaitFor([&] { return OverlayShown(serverScreen); }, 5s)) {
    std::cerr << "demo: the server did not hand its input over\n";
    return 1;
  }
  Say("the server's screen is shaded: its mouse and keyboard now drive the client");
  std::this_thread::sleep_for(200ms);
  const auto before = Pointer(clientScreen);
  for (int i = 0; i < 20; ++i) MoveBy(serverScreen, 10, 5);
  WaitFor([&] { return Pointer(clientScreen) != before; }, 2s);
  // The wait above ends at the first change of position; this pause lets the rest of the 20 moves
  // arrive before the end point is read.
  std::this_thread::sleep_for(200ms);
  const auto after = Pointer(clientScreen);
  Say("the client's pointer moved from " + std::to_string(before[0]) + "," + std::to_string(before[1]) +
      " to " + std::to_string(after[0]) + "," + std::to_string(after[1]));

  // Throws away the motion recorded so far, so that the loop below starts with the keys and the
  // click.
  clientDevices.Drain();
  Say("typing \"hello\" on the server's keyboard and clicking its left button...");
  for (KeySym key : {XK_h, XK_e, XK_l, XK_l, XK_o}) Tap(serverScreen, key);
  Button(serverScreen, 1, true);
  Button(serverScreen, 1, false);
  std::string typed;
  int clicks = 0;
  // The keys may arrive over several polls, so typed and clicks live outside the lambda and build
  // up. Each keycode is looked up without modifiers, giving one-letter names for these keys; five
  // letters and one button release end the wait early.
  WaitFor([&] {
    for (const auto& e : clientDevices.Drain()) {
      if (e.type == XI_RawKeyPress) {
        const KeySym sym = XkbKeycodeToKeysym(clientScreen.X(), static_cast<KeyCode>(e.detail), 0, 0);
        if (const char* name = XKeysymToString(sym)) typed += name;
      }
      if (e.type == XI_RawButtonRelease && e.detail == 1) ++clicks;
    }
    return typed.size() >= 5 && clicks > 0;
  }, 3s);
  Say("the client's X server saw the keys \"" + typed + "\" and " + std::to_string(clicks) + " click");
  const std::string serverShot = Screenshot(serverScreen, pictures, "server-forwarding");
  const std::string clientShot = Screenshot(clientScreen, pictures, "client-driven");

  // Forwarding latency: a move on the server's devices to the move on the client's.
  std::vector<double> latencies;
  int lost = 0;
  for (int i = 0; i < 200; ++i) {
    clientDevices.Drain();
    const auto sent = std::chrono::steady_clock::now();
    // The direction alternates, -3 then 3, so the pointer stays about where it is and doesn't
    // wander to the left edge, which would end the forwarding halfway through the measurement.
    MoveBy(serverScreen, (i % 2) != 0 ? 3 : -3, 0);
    bool arrived = false;
    clientDevices.WaitFor([&](const RawWatcher::Event& e) {
      if (e.type != XI_RawMotion) return false;
      latencies.push_back(std::chrono::duration<double, std::micro>(e.at - sent).count());
      arrived = true;
      return true;
    }, 200ms);
    // A move not seen within 200 ms counts as lost and adds nothing to latencies, so the
    // percentiles cover arrived moves alone.
    lost += arrived ? 0 : 1;
    // Paces the moves at no more than one per 5 ms, counted from the send; after a longer wait
    // this returns at once.
    std::this_thread::sleep_until(sent + 5ms);
  }
  std::sort(latencies.begin(), latencies.end());
  // With all 200 moves arrived, 0.5 picks index 99 and 0.99 picks index 197.
  auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };

  Say("pushing the client's pointer onto its left edge brings the input back to the server...");
  // The moves are still injected on the server's screen, since its mouse drives the client. At
  // most 80 steps of 40 make 3200 pixels, two and a half screen widths, so the left edge is within
  // reach from any column; the client's overlay ends the loop sooner.
  for (int i = 0; i < 80 && !OverlayShown(clientScreen); ++i) {
    MoveBy(serverScreen, -40, 0);
    std::this_thread::sleep_for(15ms);
  }
  WaitFor([&] { return !OverlayShown(serverScreen); }, 3s);
  const auto back = Pointer(serverScreen);
  Say("the server has its input again; its pointer entered at " + std::to_string(back[0]) + "," +
      std::to_string(back[1]) + " (the client's screen stays shaded until its own user touches it)");
  const std::string clientShaded = Screenshot(clientScreen, pictures, "client-shaded");
  // This key goes to the client's own screen and plays its local user, which lifts the shade. It
  // has to follow the screenshot that shows the shade.
  Tap(clientScreen, XK_Shift_L);
  WaitFor([&] { return !OverlayShown(clientScreen); }, 3s);

  serverLog.Print();
  clientLog.Print();
  Say("pictures: " + serverShot + ", " + clientShot + ", " + clientShaded);
  char figures[200];
  std::snprintf(figures, sizeof figures,
                "forwarding latency, 200 moves (server devices to client devices): p50 %.0f us, p99 %.0f us, "
                "max %.0f us, lost %d",
                at(0.5), at(0.99), latencies.empty() ? 0.0 : latencies.back(), lost);
  Say(figures);

  // Both programs are signalled before either is waited for, so they shut down side by side. The
  // logs are printed once more afterwards to catch their last lines.
  server.Process().Signal(SIGTERM);
  client.Process().Signal(SIGTERM);
  server.Process().Wait(10s);
  client.Process().Wait(10s);
  serverLog.Print();
  clientLog.Print();
  return 0;
}
