// Connection figures on loopback between two computers on their own threads: the time
// from a client's connect to a completed handshake on both sides (a client the server
// knows), and how long DisconnectAll takes with one connected peer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

using namespace tandrel;
using Clock = std::chrono::steady_clock;

namespace {
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%s, %zu runs: min %.2f ms, median %.2f ms, max %.2f ms\n", what, values.size(),
              values.front(), values[values.size() / 2], values.back());
}
}  // namespace

int main() {
  testing::TempFolder folder;
  const std::uint16_t port = testing::FreePort();
  const app::CommandLine serverOptions = testing::ServerOptions(port);
  const app::CommandLine clientOptions = testing::ClientOptions(port);
  testing::Computer server(folder / "server", serverOptions, [](platform::fake::FakePlatform& p) {
    p.dialogs.script.push_back({true, {}});  // admitted once; known afterwards
  });
  testing::Computer client(folder / "client", clientOptions);

  std::vector<double> clientDone, serverDone, disconnect;
  for (int run = 0; run < 21; ++run) {
    const auto start = Clock::now();
    client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
    client.WaitFor([](app::App& app) { return app.State().HandshakeDone; }, std::chrono::seconds(5),
                   std::chrono::microseconds(50));
    const auto atClient = Clock::now();
    server.WaitFor([](app::App& app) { return app.State().HandshakeDone && app.GetTransport().RightPeer != nullptr; },
                   std::chrono::seconds(5), std::chrono::microseconds(50));
    const auto atServer = Clock::now();
    if (run > 0) {  // the first run waits for the admission question
      clientDone.push_back(Ms(atClient - start));
      serverDone.push_back(Ms(atServer - start));
    }
    disconnect.push_back(client.Run([&] {
      const auto begin = Clock::now();
      client.App().GetConnection().DisconnectAll();
      return Ms(Clock::now() - begin);
    }));
    client.Run([&] { client.App().State().HandshakeDone = false; });
    server.WaitFor([](app::App& app) { return app.GetTransport().RightPeer == nullptr; });
  }
  std::printf("(each figure includes this harness's hand-off between threads, about 0.1 ms)\n");
  Report("connect to handshake done, client", clientDone);
  Report("connect to handshake done, server", serverDone);
  Report("DisconnectAll with one peer", disconnect);
  return 0;
}
