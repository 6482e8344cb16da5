// The ENet transport between real hosts on loopback: delivery per channel, the
// single-connection rule, the disconnect event's slots, re-entry, and packet release.
#include "net/Transport.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/Loopback.h"
#include "wire/HandshakeRecord.h"

namespace tandrel::net {
namespace {

using testing::Dial;
using testing::PumpUntil;
using testing::TransportNode;

struct Received {
  std::uint8_t channel;
  std::vector<std::uint8_t> bytes;
  std::uint32_t flags;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.transport.OpenServerHost(0));
    ASSERT_TRUE(client.transport.OpenClientHost());
    port = testing::BoundPort(server.transport.ServerHost());
    ASSERT_NE(Dial(client.transport, port), nullptr);
    ASSERT_TRUE(Pump([&] {
      return server.transport.CurrentPeer != nullptr && client.transport.CurrentPeer != nullptr;
    }));
    for (auto* node : {&server, &client})
      for (std::uint8_t channel : {0, 1, 2, 3, 4, 5, 7})
        node->transport.SetChannelHandler(static_cast<Channel>(channel),
                                          [node, this](ReceivedPacket& packet) {
                                            auto& log = node == &server ? atServer : atClient;
                                            log.push_back({packet.Channel(),
                                                           {packet.Bytes().begin(), packet.Bytes().end()},
                                                           packet.Flags()});
                                            packet.Release();
                                          });
  }

  void TearDown() override {
    for (auto* node : {&server, &client, &third}) {
      const PacketCounts& counts = node->transport.Counts();
      EXPECT_EQ(counts.received, counts.released) << "every received packet is released once";
    }
  }

  // The server takes the client's packets past the handshake channel only once it holds a
  // slot, as after its admission.
  void Admit() { server.transport.RightPeer = server.transport.CurrentPeer; }

  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return PumpUntil({&server.transport, &client.transport, &third.transport}, done, limit);
  }

  TransportNode server{true};
  TransportNode client{false};
  TransportNode third{false};
  std::uint16_t port = 0;
  std::vector<Received> atServer;
  std::vector<Received> atClient;
};

TEST_F(TransportTest, DeliversOnTheChannelWithTheChannelsFlags) {
  Admit();
  const std::vector<std::uint8_t> key{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> move(16, 9);
  client.transport.SendReliable(ChannelKey, key);
  client.transport.SendUnsequenced(ChannelMouse, move);
  server.transport.SendReliable(ChannelPointer, key);
  ASSERT_TRUE(Pump([&] { return atServer.size() == 2 && atClient.size() == 1; }));

  std::sort(atServer.begin(), atServer.end(),
            [](const Received& a, const Received& b) { return a.channel < b.channel; });
  EXPECT_EQ(atServer[0].channel, ChannelKey);
  EXPECT_EQ(atServer[0].bytes, key);
  EXPECT_TRUE(atServer[0].flags & ENET_PACKET_FLAG_RELIABLE);
  EXPECT_EQ(atServer[1].channel, ChannelMouse);
  EXPECT_EQ(atServer[1].bytes, move);
  EXPECT_TRUE(atServer[1].flags & ENET_PACKET_FLAG_UNSEQUENCED);
  EXPECT_FALSE(atServer[1].flags & ENET_PACKET_FLAG_RELIABLE);
  EXPECT_EQ(atClient[0].channel, ChannelPointer);
  EXPECT_EQ(atClient[0].bytes, key);
}

// A connection after a sealed one on the same peer starts in the clear, even under the same
// connection identity: ENet draws it from the clock and the host's address, which a program
// started again within the same second can repeat.
TEST_F(TransportTest, AConnectionAfterASealedOneOnTheSamePeerStartsInTheClear) {
  ENetPeer* first = server.transport.CurrentPeer;
  const enet_uint32 identity = first->connectID;
  SessionKeys keys;
  keys.PacketSend.fill(1);
  keys.PacketReceive.fill(2);
  server.transport.SealPeer(first, keys);
  ASSERT_TRUE(server.transport.IsSealed(first));

  enet_peer_disconnect(client.transport.ServerPeer, 0);
  ASSERT_TRUE(Pump([&] { return server.transport.CurrentPeer == nullptr && client.transport.CurrentPeer == nullptr; }));
  // The same identity again, as the next connection of a host made like the first.
  client.transport.ClientHost()->randomSeed = identity - 1;
  ASSERT_NE(Dial(client.transport, port), nullptr);
  ASSERT_TRUE(Pump([&] { return server.transport.CurrentPeer != nullptr && client.transport.CurrentPeer != nullptr; }));
  ASSERT_EQ(server.transport.CurrentPeer, first) << "the test needs the same peer again";
  ASSERT_EQ(first->connectID, identity) << "the test needs the same identity again";
  EXPECT_FALSE(server.transport.IsSealed(first));

  wire::HandshakeRecord request;
  request.Kind = wire::HandshakeRequest;
  const auto bytes = wire::Encode(request);
  client.transport.SendReliable(ChannelHandshake, bytes);
  ASSERT_TRUE(Pump([&] { return !atServer.empty(); })) << "the plain request was taken for a sealed one";
  EXPECT_EQ(atServer[0].bytes, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> Numbered(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<std::uint8_t>(i / 4096 + 1);
  return bytes;
}

// A clipboard payload is one message, up to what a peer's ENet takes (its default) and
// acknowledges. One byte more is refused here, and the connection stays.
TEST_F(TransportTest, AMessageOfTheLargestSizeArrivesWholeAndALargerOneIsRefused) {
  Admit();
  ASSERT_EQ(client.transport.LargestMessage(), 32u * 1024 * 1024);
  const std::vector<std::uint8_t> largest = Numbered(client.transport.LargestMessage());
  EXPECT_FALSE(client.transport.SendReliable(ChannelClipboard, Numbered(largest.size() + 1)));
  EXPECT_TRUE(client.transport.SendReliable(ChannelClipboard, largest));
  ASSERT_TRUE(Pump([&] { return !atServer.empty(); }, std::chrono::milliseconds(30000)));
  ASSERT_EQ(atServer.size(), 1u);
  EXPECT_EQ(atServer[0].channel, ChannelClipboard);
  EXPECT_TRUE(atServer[0].bytes == largest);
}

// Input queued after a large message goes ahead of it; a message of the large one's own
// channel stays behind it.
TEST_F(TransportTest, InputGoesAheadOfALargeMessageAndItsChannelKeepsItsOrder) {
  Admit();
  const std::vector<std::uint8_t> clipboard = Numbered(20u * 1000 * 1000);
  const std::vector<std::uint8_t> key{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> next{9, 9};
  ASSERT_TRUE(client.transport.SendReliable(ChannelClipboard, clipboard));
  ASSERT_TRUE(client.transport.SendReliable(ChannelKey, key));
  ASSERT_TRUE(client.transport.SendUnsequenced(ChannelMouse, key));
  ASSERT_TRUE(client.transport.SendReliable(ChannelClipboard, next));
  ASSERT_TRUE(Pump([&] { return atServer.size() == 4; }, std::chrono::milliseconds(30000)));
  EXPECT_EQ(atServer[0].channel == ChannelKey || atServer[0].channel == ChannelMouse, true);
  EXPECT_EQ(atServer[1].channel == ChannelKey || atServer[1].channel == ChannelMouse, true);
  EXPECT_NE(atServer[0].channel, atServer[1].channel);
  EXPECT_TRUE(atServer[2].bytes == clipboard);
  EXPECT_EQ(atServer[3].bytes, next);
}

// Large messages are cut into fragments as they go out: back to back on one channel, with
// a small message and a broadcast of that channel between them, each arrives whole and in
// the order sent, while input of another channel still goes ahead of them. One sent where
// it lies is held until it is acknowledged, then let go.
TEST_F(TransportTest, LargeMessagesOfOneChannelArriveWholeInTheOrderSent) {
  const std::vector<std::uint8_t> first = Numbered(3u * 1000 * 1000);
  const std::vector<std::uint8_t> second = Numbered(5u * 1000 * 1000 + 1);
  auto kept = std::make_shared<const std::vector<std::uint8_t>>(second);
  const std::weak_ptr<const std::vector<std::uint8_t>> held = kept;
  const std::vector<std::uint8_t> small{7, 7, 7};
  const std::vector<std::uint8_t> broadcast{8, 8};
  const std::vector<std::uint8_t> key{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(server.transport.SendReliable(ChannelClipboard, first));
  ASSERT_TRUE(server.transport.SendReliable(ChannelClipboard, small));
  server.transport.BroadcastReliable(ChannelClipboard, broadcast);
  ASSERT_TRUE(server.transport.SendReliableHeld(ChannelClipboard, *kept, kept));
  kept.reset();
  ASSERT_TRUE(server.transport.SendReliable(ChannelKey, key));
  EXPECT_FALSE(held.expired());
  ASSERT_TRUE(Pump([&] { return atClient.size() == 5; }, std::chrono::milliseconds(30000)));
  EXPECT_TRUE(Pump([&] { return held.expired(); }));
  EXPECT_EQ(atClient[0].bytes, key);
  EXPECT_TRUE(atClient[1].bytes == first);
  EXPECT_EQ(atClient[2].bytes, small);
  EXPECT_EQ(atClient[3].bytes, broadcast);
  EXPECT_TRUE(atClient[4].bytes == second);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(atClient[i].channel, ChannelClipboard);
}

TEST_F(TransportTest, BroadcastReachesTheClientOnlyFromAServerHost) {
  const std::vector<std::uint8_t> control{2, 0, 0, 0, 90, 0, 0, 0, 0, 0, 0, 0};
  server.transport.BroadcastReliable(ChannelControl, control);
  client.transport.BroadcastReliable(ChannelControl, control);  // a client has no server host
  ASSERT_TRUE(Pump([&] { return !atClient.empty(); }));
  EXPECT_EQ(atClient[0].channel, ChannelControl);
  EXPECT_EQ(atClient[0].bytes, control);
  // Give a stray packet its chance to arrive.
  PumpUntil({&server.transport, &client.transport}, [] { return false; },
            std::chrono::milliseconds(200));
  EXPECT_TRUE(atServer.empty());
}

TEST_F(TransportTest, SendingWithoutAPeerDoesNothing) {
  TransportNode lonely{false};
  const std::vector<std::uint8_t> bytes{1};
  lonely.transport.SendReliable(ChannelKey, bytes);  // no host, no peer
  ASSERT_TRUE(lonely.transport.OpenClientHost());
  lonely.transport.SendReliable(ChannelKey, bytes);
  lonely.transport.SendUnsequenced(ChannelMouse, bytes);
  lonely.transport.BroadcastReliable(ChannelControl, bytes);
  EXPECT_FALSE(lonely.transport.ServiceNetwork(0));
}

TEST_F(TransportTest, ASecondComputerIsRefusedAndTheFirstKeepsWorking) {
  ENetPeer* served = server.transport.CurrentPeer;
  server.transport.RightPeer = served;  // admitted: a connection alone only waits its turn
  ASSERT_TRUE(third.transport.OpenClientHost());
  ENetPeer* refused = Dial(third.transport, port);
  ASSERT_TRUE(Pump([&] {
    return server.log.Contains("Connection refused, already connected to a client");
  }));
  EXPECT_EQ(server.transport.CurrentPeer, served);
  EXPECT_TRUE(Pump([&] { return refused->state == ENET_PEER_STATE_DISCONNECTED; }));

  client.transport.SendReliable(ChannelKey, std::vector<std::uint8_t>{42});
  ASSERT_TRUE(Pump([&] { return !atServer.empty(); }));
  EXPECT_EQ(atServer[0].bytes, std::vector<std::uint8_t>{42});
}

TEST_F(TransportTest, ConnectionRequestIsLoggedWithTheAddress) {
  EXPECT_TRUE(server.log.Contains("Connection requested from: 127.0.0.1"));
  EXPECT_FALSE(server.state.HandshakeDone);
}

// The disconnect event of a server: which slot empties, what CurrentPeer becomes.
TEST_F(TransportTest, ServerDisconnectEventClearsTheDepartedSlot) {
  struct Case {
    bool left;
    const char* line;
  };
  for (const Case& c : {Case{true, "Disconnected left client"}, Case{false, "Disconnected right client"}}) {
    SCOPED_TRACE(c.line);
    if (server.transport.CurrentPeer == nullptr) {
      ASSERT_NE(Dial(client.transport, port), nullptr);
      ASSERT_TRUE(Pump([&] { return server.transport.CurrentPeer != nullptr; }));
    }
    ENetPeer* peer = server.transport.CurrentPeer;
    (c.left ? server.transport.LeftPeer : server.transport.RightPeer) = peer;
    int notConnected = 0;
    int fileResets = 0;
    TransportHooks hooks;
    hooks.ShowNotConnected = [&] { ++notConnected; };
    hooks.ResetFileTransfer = [&] { ++fileResets; };
    server.transport.SetHooks(hooks);

    enet_peer_disconnect(client.transport.ServerPeer, 0);
    ASSERT_TRUE(Pump([&] { return server.log.Contains(c.line); }));
    EXPECT_EQ(server.transport.LeftPeer, nullptr);
    EXPECT_EQ(server.transport.RightPeer, nullptr);
    EXPECT_EQ(server.transport.CurrentPeer, nullptr);
    EXPECT_EQ(notConnected, 1);
    EXPECT_EQ(fileResets, 1);  // the departed client was the current one
    client.transport.CurrentPeer = client.transport.ServerPeer = nullptr;
  }
}

TEST_F(TransportTest, LeftClientLeavingHandsCurrentPeerToTheRightOne) {
  ENetPeer* left = server.transport.CurrentPeer;
  server.transport.LeftPeer = left;
  ENetPeer* standIn = &server.transport.ServerHost()->peers[1];  // stands for a right client
  server.transport.RightPeer = standIn;
  server.transport.CurrentPeer = standIn;
  int notConnected = 0;
  int fileResets = 0;
  TransportHooks hooks;
  hooks.ShowNotConnected = [&] { ++notConnected; };
  hooks.ResetFileTransfer = [&] { ++fileResets; };
  server.transport.SetHooks(hooks);

  enet_peer_disconnect(client.transport.ServerPeer, 0);
  ASSERT_TRUE(Pump([&] { return server.log.Contains("Disconnected left client"); }));
  EXPECT_EQ(server.transport.LeftPeer, nullptr);
  EXPECT_EQ(server.transport.RightPeer, standIn);
  EXPECT_EQ(server.transport.CurrentPeer, standIn);
  EXPECT_EQ(notConnected, 0);  // the right client is still there
  EXPECT_EQ(fileResets, 0);    // input went to the right client, not the departed one
  server.transport.RightPeer = server.transport.CurrentPeer = nullptr;
}

// The disconnect event of a client: reconnection only after a loss it did not expect;
// input comes back to it without a message to the departed server.
TEST_F(TransportTest, ClientDisconnectEventRearmsOnlyAnUnexpectedLoss) {
  for (bool expected : {false, true}) {
    SCOPED_TRACE(expected ? "announced" : "lost");
    if (client.transport.CurrentPeer == nullptr) {
      ASSERT_NE(Dial(client.transport, port), nullptr);
      ASSERT_TRUE(Pump([&] {
        return client.transport.CurrentPeer != nullptr && server.transport.CurrentPeer != nullptr;
      }));
    }
    client.state.DisconnectExpected = expected;
    client.state.FocusLocal = false;
    int rearmed = 0;
    int captions = 0;
    int tcpClosed = 0;
    std::vector<bool> switches;
    TransportHooks hooks;
    hooks.ArmReconnect = [&] { ++rearmed; };
    hooks.ShowConnectCaption = [&] { ++captions; };
    hooks.SwitchFocus = [&](bool sendNotice) { switches.push_back(sendNotice); };
    hooks.TcpLinkConnected = [] { return true; };
    hooks.ForceCloseTcpLink = [&] { ++tcpClosed; };
    client.transport.SetHooks(hooks);
    const std::size_t linesBefore = client.log.LinesLogged();

    enet_peer_disconnect(server.transport.CurrentPeer, 0);
    ASSERT_TRUE(Pump([&] { return client.transport.CurrentPeer == nullptr; }));
    EXPECT_EQ(client.log.LinesLogged(), linesBefore + 1);
    EXPECT_EQ(client.log.LastLogged(), "Disconnected");
    EXPECT_EQ(client.transport.ServerPeer, nullptr);
    EXPECT_EQ(rearmed, expected ? 0 : 1);
    EXPECT_EQ(tcpClosed, expected ? 1 : 0);
    EXPECT_EQ(captions, 1);
    EXPECT_EQ(switches, std::vector<bool>{false});
    EXPECT_FALSE(client.state.DisconnectExpected);
    ASSERT_TRUE(Pump([&] { return server.transport.CurrentPeer == nullptr; }));
  }
}

// A quiet but live peer stays; one that falls silent (its program hangs or dies) is
// given up once the loss timeout has passed, not whenever a backed-off resend falls due.
TEST_F(TransportTest, ASilentPeerIsGivenUpWhenTheLossTimeoutHasPassed) {
  using Clock = std::chrono::steady_clock;
  client.state.FocusLocal = false;
  int switched = 0;
  TransportHooks hooks;
  hooks.SwitchFocus = [&](bool) { ++switched; };
  client.transport.SetHooks(hooks);
  server.transport.RightPeer = server.transport.CurrentPeer;  // served: no handshake deadline
  EXPECT_FALSE(Pump([] { return false; }, std::chrono::milliseconds(7000)));
  ASSERT_NE(client.transport.CurrentPeer, nullptr) << "an idle connection stays";
  ASSERT_TRUE(server.transport.SendReliable(ChannelKey, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(Pump([&] { return !atClient.empty(); }));
  // The server stops; the client has a key in flight, as when one was just pressed.
  const auto silent = Clock::now();
  ASSERT_TRUE(client.transport.SendReliable(ChannelKey, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(PumpUntil({&client.transport}, [&] { return client.transport.CurrentPeer == nullptr; },
                        std::chrono::milliseconds(15000)));
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent).count();
  EXPECT_GE(after, 2900);  // the shortest loss timeout
  EXPECT_LE(after, 7500);
  EXPECT_EQ(switched, 1);
  EXPECT_EQ(client.log.LastLogged(), "Disconnected");
}

TEST_F(TransportTest, HandlerMayReenterServiceNetwork) {
  Admit();
  std::vector<std::int32_t> order;
  server.transport.SetChannelHandler(ChannelControl, [&](ReceivedPacket& packet) {
    const std::uint8_t first = packet.Bytes()[0];
    packet.Release();  // copied what it needs; now "a modal box" services the network
    order.push_back(first);
    if (first == 1) {
      PumpUntil({&server.transport, &client.transport}, [&] { return order.size() >= 3; });
      order.push_back(-1);  // the box closed
    }
  });
  for (std::uint8_t value : {1, 2, 3})
    client.transport.SendReliable(ChannelControl, std::vector<std::uint8_t>(12, value));
  ASSERT_TRUE(Pump([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::int32_t>{1, 2, 3, -1}));
}

// Packets on channels without a handler of their own, and the window sub-commands.
TEST_F(TransportTest, UnhandledAndWindowPacketsAreReleasedAndOnlyTheClipboardRequestActs) {
  Admit();
  int clipboardRequests = 0;
  TransportHooks hooks;
  hooks.ClipboardRequest = [&] { ++clipboardRequests; };
  server.transport.SetHooks(hooks);
  server.transport.SetChannelHandler(ChannelFile, nullptr);
  const std::vector<std::vector<std::uint8_t>> windowPackets{
      {5, 0, 0, 0}, {1, 0, 0, 0, 7, 0, 0, 0}, {4, 0, 0, 0, 7, 0, 0, 0}, {6, 0, 0, 0}, {5, 0}, {}};
  for (const auto& packet : windowPackets) client.transport.SendReliable(ChannelWindow, packet);
  client.transport.SendReliable(ChannelWindowData, std::vector<std::uint8_t>{1, 2, 3});
  client.transport.SendReliable(ChannelFile, std::vector<std::uint8_t>{1, 2, 3});
  const std::uint64_t expected = windowPackets.size() + 2;
  ASSERT_TRUE(Pump([&] { return server.transport.Counts().received == expected; }));
  EXPECT_EQ(server.transport.Counts().released, expected);
  EXPECT_EQ(clipboardRequests, 1);
  EXPECT_TRUE(atServer.empty());
}

TEST_F(TransportTest, PacketKeptByAHandlerIsReleasedWhenItReturns) {
  server.transport.SetChannelHandler(ChannelKey, [](ReceivedPacket& packet) {
    EXPECT_EQ(packet.Bytes().size(), 8u);  // read, never released here
  });
  client.transport.SendReliable(ChannelKey, std::vector<std::uint8_t>(8, 1));
  ASSERT_TRUE(Pump([&] { return server.transport.Counts().received == 1; }));
  EXPECT_EQ(server.transport.Counts().released, 1u);
}

}  // namespace
}  // namespace tandrel::net
