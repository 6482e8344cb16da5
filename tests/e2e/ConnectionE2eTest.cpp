// Two processes, as two computers, on virtual X displays over loopback: the server's
// user admits the client, and a lost server brings the client back on its own once the
// server returns, whether it vanished or ended with a goodbye.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <enet/enet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>

#include <atomic>
#include <iostream>

#include "e2e/Harness.h"
#include "support/FreePort.h"
#include "wire/HandshakeRecord.h"

namespace tandrel::e2e {
namespace {

std::string Label() {
  const passwd* entry = getpwuid(geteuid());
  return std::string(entry != nullptr ? entry->pw_name : "") + "@e2e";
}

// Answers the server's admission question with Yes (Alt+Y), as its user would.
bool AnswerYes(VirtualDisplay& display, Window panel) {
  return WaitFor([&] {
    for (Window window : display.FindShownWindows("Tandrel")) {
      if (window == panel) continue;
      display.TypeChord(window, {XK_Alt_L, XK_y});
      return true;
    }
    return false;
  });
}

// This computer's first IPv4 address outside loopback: a connection to it comes from it,
// and counts as local to a server here. Empty when the computer has none.
std::string OwnAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string address;
  for (const ifaddrs* entry = list; entry != nullptr && address.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text))
      address = text;
  }
  freeifaddrs(list);
  return address;
}

// A computer outside the server's networks (it connects to loopback, which is no network
// of the server's): it asks to be admitted and notes the answer, on a thread of its own.
class Outsider {
 public:
  explicit Outsider(std::uint16_t port) {
    static const bool initialized = enet_initialize() == 0;
    (void)initialized;
    thread_ = std::thread([this, port] { Run(port); });
  }
  ~Outsider() {
    stop_ = true;
    thread_.join();
  }
  bool Denied() const { return denied_; }

 private:
  void Run(std::uint16_t port) {
    ENetHost* host = enet_host_create(nullptr, 1, 9, 0, 0);
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    ENetPeer* peer = host != nullptr ? enet_host_connect(host, &address, 9, 0) : nullptr;
    while (peer != nullptr && !stop_) {
      ENetEvent event;
      if (enet_host_service(host, &event, 5) <= 0) continue;
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        wire::HandshakeRecord request;
        request.Kind = wire::HandshakeRequest;
        request.Side = wire::HandshakeSideRight;
        request.ConnectID = 3333;
        request.SetLabel("someone@outside");
        const auto bytes = wire::Encode(request);
        enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        wire::HandshakeRecord answer;
        if (event.channelID == 0 &&
            wire::Decode(std::span<const std::uint8_t>(event.packet->data, event.packet->dataLength), answer) &&
            answer.Kind == wire::HandshakeDenied)
          denied_ = true;
        enet_packet_destroy(event.packet);
      }
    }
    if (host != nullptr) enet_host_destroy(host);
  }
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> denied_{false};
};

TEST(ConnectionE2eTest, AdmitAndReconnectAfterALossAndAfterAGoodbye) {
  VirtualDisplay serverDisplay;
  VirtualDisplay clientDisplay;
  ASSERT_TRUE(serverDisplay.Ready() && clientDisplay.Ready()) << "Xvfb did not start";
  TempDir serverFolder;
  TempDir clientFolder;
  const std::string port = std::to_string(testing::FreePort());
  const std::vector<std::string> serverArguments{"--server", "--allow-nonlocal", "--port", port};

  auto server = std::make_unique<Program>(serverDisplay, serverFolder.path, serverArguments);
  ASSERT_TRUE(server->WaitForLine("Accepting connections")) << server->Output();
  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] { return (panel = serverDisplay.FindWindow("Tandrel")) != 0; }));

  Program client(clientDisplay, clientFolder.path, {"--client", "127.0.0.1", "--auto-connect", "--port", port});
  ASSERT_TRUE(server->WaitForLine("Connection requested from: 127.0.0.1")) << server->Output();
  ASSERT_TRUE(AnswerYes(serverDisplay, panel)) << "no admission question";
  EXPECT_TRUE(server->WaitForLine("UDP Connection accepted from: " + Label())) << server->Output();
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + Label())) << client.Output();

  // The server computer dies without a word; it comes back and the client returns by
  // itself, admitted without a question as it is known now.
  server->Process().Signal(SIGKILL);
  server->Process().Wait(5s);
  server = std::make_unique<Program>(serverDisplay, serverFolder.path, serverArguments);
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.WaitForLine("Disconnected", 40s)) << client.Output();
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + Label(), 20s, 2)) << client.Output();
  EXPECT_TRUE(server->WaitForLine("UDP Connection accepted from: " + Label(), 10s, 2)) << server->Output();
  std::cout << "[ figures  ] back after the server was lost: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost).count()
            << " ms\n";

  // The server is ended as at a logout or an upgrade: it says goodbye, and the client
  // keeps calling until the server runs again (every run of the server writes to the
  // same output file).
  server->Process().Signal(SIGTERM);
  EXPECT_EQ(server->Process().Wait(10s), 0) << server->Output();
  EXPECT_TRUE(client.WaitForLine("The server ended the connection", 10s)) << client.Output();
  std::this_thread::sleep_for(4s);  // beyond a reconnect period
  server = std::make_unique<Program>(serverDisplay, serverFolder.path, serverArguments);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->WaitForLine("Accepting connections", 10s, 3));
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + Label(), 20s, 3)) << client.Output();
  EXPECT_TRUE(server->WaitForLine("UDP Connection accepted from: " + Label(), 10s, 3)) << server->Output();
  std::cout << "[ figures  ] back after the server ended and started again: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count()
            << " ms\n";

  client.Process().Signal(SIGTERM);
  EXPECT_EQ(client.Process().Wait(10s), 0) << client.Output();
}

// An address on the command line connects at start without Auto Connect, and while the
// server's user is asked, the client's log says what it waits for.
TEST(ConnectionE2eTest, AnAddressOnTheCommandLineConnectsAndTheClientSaysItWaitsForTheAnswer) {
  VirtualDisplay serverDisplay;
  VirtualDisplay clientDisplay;
  ASSERT_TRUE(serverDisplay.Ready() && clientDisplay.Ready()) << "Xvfb did not start";
  TempDir serverFolder;
  TempDir clientFolder;
  const std::string port = std::to_string(testing::FreePort());
  Program server(serverDisplay, serverFolder.path, {"--server", "--allow-nonlocal", "--port", port});
  ASSERT_TRUE(server.WaitForLine("Accepting connections")) << server.Output();
  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] { return (panel = serverDisplay.FindWindow("Tandrel")) != 0; }));

  Program client(clientDisplay, clientFolder.path, {"--client", "127.0.0.1", "--right", "--port", port});
  ASSERT_TRUE(server.WaitForLine("Connection requested from: 127.0.0.1")) << server.Output();
  EXPECT_TRUE(client.WaitForLine("Waiting for the server's user to answer")) << client.Output();
  ASSERT_TRUE(AnswerYes(serverDisplay, panel)) << "no admission question";
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + Label())) << client.Output();
  EXPECT_EQ(client.CountLines("Waiting for the server's user to answer"), 1u) << client.Output();

  client.Process().Signal(SIGTERM);
  EXPECT_EQ(client.Process().Wait(10s), 0) << client.Output();
}

// A connection from outside the local network is refused at once: while the server's
// notice about it is still open, the real client, on the local network, is admitted.
TEST(ConnectionE2eTest, AnOutsiderIsRefusedAtOnceAndTheRealClientGetsInWhileTheNoticeShows) {
  const std::string local = OwnAddress();
  if (local.empty()) GTEST_SKIP() << "no network address but loopback";
  VirtualDisplay serverDisplay;
  VirtualDisplay clientDisplay;
  ASSERT_TRUE(serverDisplay.Ready() && clientDisplay.Ready()) << "Xvfb did not start";
  TempDir serverFolder;
  TempDir clientFolder;
  SeedSettings(serverFolder.path, 1111, {2222});
  SeedSettings(clientFolder.path, 2222);
  const std::uint16_t port = testing::FreePort();
  Program server(serverDisplay, serverFolder.path, {"--server", "--port", std::to_string(port)});
  ASSERT_TRUE(server.WaitForLine("Accepting connections")) << server.Output();
  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] { return (panel = serverDisplay.FindWindow("Tandrel")) != 0; }));

  Outsider outsider(port);
  Window notice = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (Window window : serverDisplay.FindShownWindows("Tandrel"))
      if (window != panel) notice = window;
    return notice != 0;
  })) << "no notice\n" << server.Output();
  EXPECT_TRUE(WaitFor([&] { return outsider.Denied(); }, 3s)) << "the outsider was not told";

  Program client(clientDisplay, clientFolder.path,
                 {"--client", local, "--right", "--auto-connect", "--port", std::to_string(port)});
  const XErrorsIgnored closing;  // the notice's window goes when it closes
  EXPECT_TRUE(client.WaitForText("Handshake with: ", 15s)) << client.Output() << server.Output();
  EXPECT_TRUE(serverDisplay.IsShown(notice)) << "the notice was closed meanwhile";
  serverDisplay.TypeChord(notice, {XK_Return});
  ASSERT_TRUE(WaitFor([&] { return !serverDisplay.IsShown(notice); })) << "the notice stayed";
  std::this_thread::sleep_for(4s);  // beyond a reconnect period
  EXPECT_EQ(client.CountLines("Disconnected"), 0u) << client.Output();
  EXPECT_EQ(server.CountLines("Connection refused, already connected to a client"), 0u) << server.Output();

  client.Process().Signal(SIGTERM);
  EXPECT_EQ(client.Process().Wait(10s), 0) << client.Output();
}

}  // namespace
}  // namespace tandrel::e2e
