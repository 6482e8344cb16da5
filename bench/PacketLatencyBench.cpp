// Time from a packet's arrival to its channel handler, in the program's own loop:
// Qt's event loop with the ENet socket watched, the idle pass and the keep-alive timer.
// A sender thread with its own ENet host stamps each packet with the send time; the
// handler on the loop thread takes the difference. Prints p50, p99 and max.
#include <enet/enet.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "app/App.h"
#include "platform/fake/FakePlatform.h"
#include "platform/linux/toolkit/QtLoop.h"

using namespace tandrel;
using Clock = std::chrono::steady_clock;

namespace {

// The real loop with the fake desktop parts: nothing here needs a display.
class BenchPlatform final : public platform::Platform {
 public:
  platform::EventLoop& Loop() override { return loop; }
  platform::SystemFacts& System() override { return fake.system; }
  platform::Dialogs& Dialog() override { return fake.dialogs; }
  platform::PanelWindow& Panel() override { return fake.panel; }
  platform::Shell& Desktop() override { return fake.shell; }
  platform::InputDesk& Input() override { return fake.input; }
  platform::Overlay& CaptureOverlay() override { return fake.overlay; }
  platform::Clipboard& SystemClipboard() override { return fake.clipboard; }
  // The three handlers are dropped: a run ends through QCoreApplication::quit, so no such request
  // has to reach the application.
  void SetTerminateRequestHandler(std::function<void()>) override {}
  void SetSuspendHandler(std::function<void()>) override {}
  void SetSecondStartHandler(std::function<void(const std::vector<std::string>&)>) override {}
  platform::linux_desktop::QtLoop loop;
  platform::fake::FakePlatform fake;
};

// Both threads read this one steady clock, so a stamp from the sender can be subtracted from a
// reading on the loop thread, and a change of the wall clock does not disturb the result.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Creates, services and destroys its host on this thread alone, because an ENet host has no
// locking of its own. It returns only after stop is set, so the caller must set stop before
// joining.
void Sender(std::uint16_t port, int count, int intervalUs, std::atomic<bool>& stop) {
  ENetHost* host = enet_host_create(nullptr, 1, 9, 0, 0);
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port;
  ENetPeer* peer = enet_host_connect(host, &address, 9, 0);
  ENetEvent event;
  while (!stop && peer->state != ENET_PEER_STATE_CONNECTED) enet_host_service(host, &event, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < count && !stop; ++i) {
    std::uint8_t payload[8];
    // The stamp is taken before the packet is made, so each sample includes its creation, the send
    // and the trip over loopback.
    const std::int64_t sent = NowNs();
    std::memcpy(payload, &sent, sizeof sent);
    enet_peer_send(peer, 2, enet_packet_create(payload, sizeof payload, ENET_PACKET_FLAG_RELIABLE));
    // enet_peer_send only queues the packet; the flush hands it to the socket at once.
    enet_host_flush(host);
    const auto next = Clock::now() + std::chrono::microseconds(intervalUs);
    // Takes in acknowledgements without waiting, so that ENet can retire the reliable packets
    // already delivered.
    while (enet_host_service(host, &event, 0) > 0) {
    }
    std::this_thread::sleep_until(next);
  }
  while (!stop) enet_host_service(host, &event, 1);
  // Until stop is set, the loop above keeps the host serviced, so reliable packets still
  // unacknowledged can be sent again.
  enet_host_destroy(host);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication, whose constructor chooses the platform plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const int count = 2000;
  for (const int intervalUs : {5000, 1000}) {
    BenchPlatform platform;
    char folder[] = "/tmp/tandrel-bench-XXXXXX";
    // mkdtemp fills in the X characters in place, so folder names the new directory for remove_all
    // as well.
    platform.fake.system.settingsFolder = mkdtemp(folder);
    std::vector<double> latencies;
    {
      app::App tandrel(platform, nullptr);
      tandrel.Start();
      tandrel.GetTransport().OpenServerHost(0);
      // Port 0 lets the system choose, so the sender needs the number read back from the host.
      const std::uint16_t port = tandrel.GetTransport().ServerHost()->address.port;
      tandrel.GetTransport().SetChannelHandler(net::ChannelKey, [&](net::ReceivedPacket& packet) {
        std::int64_t sent = 0;
        if (packet.Bytes().size() >= sizeof sent) std::memcpy(&sent, packet.Bytes().data(), sizeof sent);
        // The stamp is copied out before the release. The clock is read after it, so the release
        // counts in the sample.
        packet.Release();
        latencies.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
        if (latencies.size() == static_cast<std::size_t>(count)) QCoreApplication::quit();
      });
      std::atomic<bool> stop{false};
      std::thread sender(Sender, port, count, intervalUs, std::ref(stop));
      QTimer::singleShot(60000, [] { QCoreApplication::quit(); });
      QApplication::exec();
      stop = true;
      sender.join();
      tandrel.GetTransport().CloseServerHost();
    }
    std::filesystem::remove_all(folder);
    std::sort(latencies.begin(), latencies.end());
    // Needs the sorted vector. The index is rounded down: with 2000 samples, 0.5 gives 999 and
    // 0.99 gives 1979.
    auto at = [&](double q) {
      return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    std::printf("packet arrival to handler, %d packets at %d Hz: p50 %.1f us, p99 %.1f us, max %.1f us, lost %zu\n",
                count, 1000000 / intervalUs, at(0.5), at(0.99), latencies.empty() ? 0.0 : latencies.back(),
                count - latencies.size());
  }
  return 0;
}
