// Two (or three) computers in one process, each on its own thread over real ENet on
// loopback: roles, connecting, admission, refusal, goodbyes and reconnection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "net/Admission.h"
#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"
#include "wire/PeerExtension.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using platform::fake::DialogAnswer;
using platform::fake::FakePlatform;
using testing::Computer;

CommandLine ServerOptions(std::uint16_t port) {
  CommandLine options;
  options.server = true;
  options.port = port;
  return options;
}

CommandLine ClientOptions(std::uint16_t port, bool left = false, bool autoConnect = false) {
  CommandLine options;
  options.clientAddress = "127.0.0.1";
  options.onLeft = left;
  options.autoConnect = autoConnect;
  options.port = port;
  return options;
}

class ConnectionTest : public ::testing::Test {
 protected:
  std::string Folder(const std::string& name) { return folder / name; }

  // The server's answer to the next admission question.
  static Computer::Setup Answer(bool yes, std::function<void()> whileOpen = {}) {
    return [yes, whileOpen](FakePlatform& platform) {
      platform.dialogs.script.push_back(DialogAnswer{yes, whileOpen});
    };
  }

  std::uint32_t IdOf(Computer& computer) {
    return computer.Run([&] { return computer.App().State().ConnectID; });
  }
  void Connect(Computer& client) {
    client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  }
  bool Connected(Computer& computer) {
    return computer.WaitFor([](App& app) { return app.State().HandshakeDone; });
  }

  testing::TempFolder folder;
  std::uint16_t port = testing::FreePort();
};

TEST_F(ConnectionTest, YesAdmitsAndRemembersTheClientSoTheNextConnectionIsNotAsked) {
  Computer server(Folder("server"), ServerOptions(port), Answer(true));
  Computer client(Folder("client"), ClientOptions(port, /*left=*/true));
  // A client that speaks the plain wire, admitted by its ConnectID (a Tandrel with its key:
  // SecureAdmissionTest).
  client.Run([&] { client.App().State().HaveIdentity = false; });
  const std::string label = client.Run([&] { return client.App().State().UserLabel; });
  const std::uint32_t clientId = IdOf(client);

  Connect(client);
  ASSERT_TRUE(Connected(server));
  ASSERT_TRUE(Connected(client));
  EXPECT_TRUE(server.WaitForLine("UDP Connection accepted from: " + label));
  EXPECT_TRUE(client.WaitForLine("Handshake with: " + label));  // both are alice@desk
  server.Run([&] {
    const auto& platform = server.Platform();
    ASSERT_EQ(platform.dialogs.questions.size(), 1u);
    EXPECT_EQ(platform.dialogs.questions[0], "Do you allow this user to connect: " + label);
    const auto& state = server.App().State();
    EXPECT_TRUE(net::Admission::IsKnownPeer(state.KnownPeers, clientId));
    EXPECT_EQ(server.App().GetTransport().LeftPeer, server.App().GetTransport().CurrentPeer);
    EXPECT_EQ(server.App().GetTransport().RightPeer, nullptr);
    EXPECT_EQ(state.Panel.TrayHint, "Quillmark Tandrel - connected (not encrypted)");
    EXPECT_EQ(state.Panel.TrayImage, 1);
  });
  // Each stores the other's metric on the side that faces it.
  const std::int32_t serverMetric = server.Run([&] { return server.App().State().ScreenMetric; });
  const std::int32_t clientMetric = client.Run([&] { return client.App().State().ScreenMetric; });
  EXPECT_EQ(server.Run([&] { return server.App().State().LeftScreenMetric; }), clientMetric);
  EXPECT_EQ(client.Run([&] { return client.App().State().RightScreenMetric; }), serverMetric);
  client.Run([&] {
    EXPECT_EQ(client.App().State().Panel.ButtonConnectCaption, "Disconnect from Server");
    EXPECT_FALSE(client.App().State().Connecting);
  });

  // The user disconnects; the next connection is admitted without a question.
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  EXPECT_TRUE(client.WaitForLine("Disconnected"));
  ASSERT_TRUE(server.WaitForLine("Disconnected left client"));
  Connect(client);
  ASSERT_TRUE(Connected(server));
  EXPECT_EQ(server.Run([&] { return server.Platform().dialogs.questions.size(); }), 1u);

  // The admitted identity is stored by the server.
  server.Stop();
  std::ifstream stored(Folder("server") + "/settings.conf");
  std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("idrecord=binary:01000000"), std::string::npos) << text;
}

// A No holds: the refused client with Auto Connect asks again only a minute later, and
// the server refuses it again without asking its user (who would otherwise be asked
// every 3 s).
TEST_F(ConnectionTest, NoRefusesAndTheClientAsksAgainAMinuteLaterWithoutTheUserAskedAgain) {
  Computer server(Folder("server"), ServerOptions(port), Answer(false));
  // The client keeps simulated time, so that a minute passes at once.
  FakePlatform platform;
  platform.system.settingsFolder = Folder("client");
  platform.system.networkAddresses = {"127.0.0.2"};
  App client(platform, nullptr, ClientOptions(port, false, /*autoConnect=*/true));
  auto pumpUntil = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
      platform.Pump(5);
    }
    return done();
  };
  auto serverCount = [&](const std::string& line) {
    return server.Run([&] { return server.App().GetLog().Count(line); });
  };

  // Automatic connection at start dials the server, which says no.
  client.Start();
  const std::string label = client.State().UserLabel;
  ASSERT_TRUE(pumpUntil([&] { return client.GetLog().Contains("Handshake denied"); }));
  EXPECT_EQ(client.GetLog().LastLogged(), "Trying again in 60 s");
  EXPECT_TRUE(server.WaitForLine("Rejected connection to: " + label));
  EXPECT_TRUE(server.WaitForLine("Disconnected right client"));
  const wire::HandshakeRecord& answer = client.State().IncomingHandshake;
  EXPECT_EQ(answer.Kind, wire::HandshakeDenied);
  EXPECT_EQ(answer.ConnectID, 0u);  // a denial carries no identity
  EXPECT_FALSE(client.State().HandshakeDone);
  EXPECT_EQ(client.GetTransport().CurrentPeer, nullptr);
  EXPECT_EQ(client.State().Panel.ButtonConnectCaption, "Connect to Server");
  EXPECT_TRUE(client.ConnectTimer().Enabled());

  for (int ms = 0; ms < 55000; ms += 100) platform.Pump(100);
  EXPECT_EQ(serverCount("Connection requested from: 127.0.0.1"), 1u);
  ASSERT_TRUE(pumpUntil([&] { return client.GetLog().Count("Handshake denied") == 2; }));
  EXPECT_EQ(serverCount("Connection requested from: 127.0.0.1"), 2u);
  EXPECT_EQ(serverCount("Rejected connection to: " + label + ", without asking: refused less than 10 minutes ago"), 1u);
  server.Run([&] {
    EXPECT_EQ(server.Platform().dialogs.questions.size(), 1u);
    EXPECT_FALSE(server.App().State().HandshakeDone);
    EXPECT_EQ(server.App().GetTransport().RightPeer, nullptr);
  });
}

// The local-network rule: a client is local when its address shares the first two
// octets with one of the server's own addresses.
TEST_F(ConnectionTest, NonLocalClientIsRefusedWithItsMessageUnlessAllowed) {
  struct Case {
    std::vector<std::string> serverAddresses;
    bool allowNonlocal;
    bool admitted;
  };
  const std::vector<Case> cases{
      {{"10.1.2.3", "0.0.0.0", "127.0.9.9"}, false, true},  // 127.0 matches the loopback client
      {{"10.1.2.3", "127.1.0.1"}, false, false},           // the second octet differs
      {{"10.1.2.3"}, true, true},                          // allowed from anywhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverAddresses[1 % c.serverAddresses.size()]);
    const std::uint16_t casePort = testing::FreePort();
    CommandLine serverOptions = ServerOptions(casePort);
    serverOptions.allowNonlocal = c.allowNonlocal;
    Computer server(Folder("server" + std::to_string(casePort)), serverOptions, [&](FakePlatform& p) {
      p.system.networkAddresses = c.serverAddresses;
      p.dialogs.script.push_back(DialogAnswer{true, {}});
    });
    Computer client(Folder("client" + std::to_string(casePort)), ClientOptions(casePort));
    Connect(client);
    if (c.admitted) {
      EXPECT_TRUE(Connected(client));
    } else {
      EXPECT_TRUE(client.WaitForLine("Handshake denied"));
      server.Run([&] {
        const auto& messages = server.Platform().dialogs.messages;
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "Non local network connection is refused and disconnecting all connections!"),
                  messages.end());
        EXPECT_TRUE(server.Platform().dialogs.questions.empty());
      });
    }
  }
}

TEST_F(ConnectionTest, ServerCaptionAndLocalPrefixesFollowTheAddressList) {
  Computer server(Folder("server"), ServerOptions(port), [](FakePlatform& p) {
    p.system.networkAddresses = {"192.168.1.10", "0.0.0.0", "10.0.0.5"};
  });
  server.Run([&] {
    const auto& state = server.App().State();
    EXPECT_EQ(state.Panel.LabelServerIPs, "This server has these IPs: 10.0.0.5  192.168.1.10  ");
    ASSERT_EQ(state.LocalPrefixCount, 2);
    EXPECT_EQ(state.LocalPrefixes[0], (std::array<std::uint8_t, 2>{10, 0}));
    EXPECT_EQ(state.LocalPrefixes[1], (std::array<std::uint8_t, 2>{192, 168}));
    EXPECT_TRUE(state.Panel.LabelServerIPsVisible);
    EXPECT_FALSE(state.Panel.EditServerIPVisible);
    EXPECT_FALSE(state.Panel.ActionSwapSides.Visible);
    EXPECT_TRUE(server.App().GetLog().Contains("Accepting connections"));
  });
}

TEST(KnownPeersTest, TheOldestEntryDropsOutWhenTheListIsFull) {
  core::KnownPeerList peers;
  for (std::uint32_t id = 1; id <= 255; ++id) net::Admission::EnterKnownPeer(peers, id);
  EXPECT_EQ(peers.count, 255);
  EXPECT_TRUE(net::Admission::IsKnownPeer(peers, 1));
  net::Admission::EnterKnownPeer(peers, 1000);  // the 256th admission
  EXPECT_EQ(peers.count, 255);
  EXPECT_FALSE(net::Admission::IsKnownPeer(peers, 1));
  EXPECT_EQ(peers.entries[0], 2u);
  EXPECT_EQ(peers.entries[254], 1000u);
  EXPECT_EQ(peers.entries[255], 0u);  // the last slot is never used
}

TEST(ParseOctetTest, ReadsTheFirstTwoNumbersOfADottedAddress) {
  std::size_t position = 0;
  const std::string address = "192.168.1.10";
  EXPECT_EQ(Connection::ParseOctet(address, position), 192);
  EXPECT_EQ(Connection::ParseOctet(address, position), 168);
  position = 0;
  const std::string wide = "300.7.0.1";
  EXPECT_EQ(Connection::ParseOctet(wide, position), 300 % 256);
  position = 9;
  EXPECT_EQ(Connection::ParseOctet(wide, position), 0);  // past the end reads nothing
}

TEST_F(ConnectionTest, ASecondClientIsRefusedWhileOneIsServed) {
  Computer server(Folder("server"), ServerOptions(port), Answer(true));
  Computer first(Folder("first"), ClientOptions(port));
  Connect(first);
  ASSERT_TRUE(Connected(server));
  Computer second(Folder("second"), ClientOptions(port, true));
  Connect(second);
  EXPECT_TRUE(server.WaitForLine("Connection refused, already connected to a client"));
  EXPECT_FALSE(second.Run([&] { return second.App().State().HandshakeDone; }));
  server.Run([&] {
    EXPECT_NE(server.App().GetTransport().RightPeer, nullptr);
    EXPECT_EQ(server.App().GetTransport().LeftPeer, nullptr);
    EXPECT_EQ(server.Platform().dialogs.questions.size(), 1u);
  });
  EXPECT_TRUE(first.Run([&] { return first.App().State().HandshakeDone; }));
}

// Two Tandrels recognise each other in the handshake and use what both announced, until
// the connection ends; a client that does not announce itself is answered with exactly the
// bytes it always got, even after a Tandrel was answered with an announcement.
TEST_F(ConnectionTest, TwoTandrelsShareWhatBothAnnouncedAndAPlainClientIsAnsweredAsAlways) {
  Computer server(Folder("server"), ServerOptions(port), Answer(true));
  const auto capabilities = [](Computer& computer) {
    return computer.Run([&] { return computer.App().State().PeerCapabilities; });
  };
  {
    Computer client(Folder("client"), ClientOptions(port));
    Connect(client);
    ASSERT_TRUE(Connected(server));
    ASSERT_TRUE(Connected(client));
    EXPECT_EQ(capabilities(server), wire::OwnCapabilities | wire::CapabilitySecureLink);
    EXPECT_EQ(capabilities(client), wire::OwnCapabilities | wire::CapabilitySecureLink);
    EXPECT_TRUE(server.WaitForLine("The client runs Tandrel too"));
    client.Run([&] { client.App().GetConnection().MenuDisconnectClick(); });
    EXPECT_EQ(capabilities(client), 0u);
    ASSERT_TRUE(server.WaitForLine("Disconnected right client"));
    EXPECT_EQ(capabilities(server), 0u);
  }

  // A raw peer, admitted before, that sends the request it is given and keeps the answer.
  testing::TransportNode raw{false};
  std::vector<std::uint8_t> answer;
  raw.transport.SetChannelHandler(net::ChannelHandshake, [&](net::ReceivedPacket& packet) {
    answer.assign(packet.Bytes().begin(), packet.Bytes().end());
  });
  ASSERT_TRUE(raw.transport.OpenClientHost());
  const auto ask = [&](const wire::HandshakeRecord& request) {
    answer.clear();
    server.Run([&] { net::Admission::EnterKnownPeer(server.App().State().KnownPeers, request.ConnectID); });
    ASSERT_NE(testing::Dial(raw.transport, port), nullptr);
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.CurrentPeer != nullptr; }));
    raw.transport.SendReliable(net::ChannelHandshake, wire::Encode(request));
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return !answer.empty(); }));
    ASSERT_TRUE(server.WaitFor([](App& app) { return app.State().HandshakeDone; }));
  };
  const auto leave = [&] {
    enet_peer_disconnect(raw.transport.ServerPeer, 0);
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.CurrentPeer == nullptr; }));
    ASSERT_TRUE(server.WaitFor([](App& app) { return app.GetTransport().RightPeer == nullptr; }));
  };
  wire::HandshakeRecord request;
  request.Kind = wire::HandshakeRequest;
  request.Side = wire::HandshakeSideRight;
  request.ConnectID = 7001;
  request.SetLabel("other@desk");

  // A Tandrel with one bit this one knows and one it does not.
  wire::HandshakeRecord announcing = request;
  ASSERT_TRUE(wire::WriteAnnouncement(announcing, {1, wire::CapabilityLargeClipboard | 0x80000000u}));
  ASSERT_NO_FATAL_FAILURE(ask(announcing));
  wire::HandshakeRecord accepted;
  ASSERT_TRUE(wire::Decode(answer, accepted));
  EXPECT_EQ(wire::ReadAnnouncement(accepted),
            (wire::PeerAnnouncement{1, wire::OwnCapabilities | wire::CapabilitySecureLink}));
  EXPECT_EQ(capabilities(server), wire::CapabilityLargeClipboard);
  ASSERT_NO_FATAL_FAILURE(leave());
  EXPECT_EQ(capabilities(server), 0u);

  // A plain client: the acceptance as it always was, the label followed by nothing but zeros.
  request.ConnectID = 7002;
  ASSERT_NO_FATAL_FAILURE(ask(request));
  wire::HandshakeRecord today;
  server.Run([&] {
    const auto& state = server.App().State();
    today.Kind = wire::HandshakeAccepted;
    today.Metric = state.ScreenMetric;
    today.ConnectID = state.ConnectID;
    today.SetLabel(state.UserLabel);
  });
  const auto todaysBytes = wire::Encode(today);
  EXPECT_EQ(answer, std::vector<std::uint8_t>(todaysBytes.begin(), todaysBytes.end()));
  EXPECT_EQ(capabilities(server), 0u);
}

TEST_F(ConnectionTest, AutoConnectRetriesALossAndAGoodbyeAndWithoutItTheClientSaysTheServerEndedIt) {
  Computer server(Folder("server"), ServerOptions(port), Answer(true));
  Computer client(Folder("client"), ClientOptions(port, false, /*autoConnect=*/true));
  ASSERT_TRUE(Connected(server));
  ASSERT_TRUE(Connected(client));
  auto backIn = [&] {
    return client.WaitFor([](App& app) { return app.State().HandshakeDone && app.GetTransport().CurrentPeer != nullptr; },
                          8000ms);
  };

  // The connection drops without a goodbye: the client retries and is admitted again.
  server.Run([&] { enet_peer_disconnect(server.App().GetTransport().RightPeer, 0); });
  ASSERT_TRUE(client.WaitFor([](App& app) { return !app.State().HandshakeDone || app.GetTransport().CurrentPeer == nullptr; }));
  EXPECT_TRUE(client.WaitFor([](App& app) { return app.ConnectTimer().Enabled() || app.State().HandshakeDone; }));
  auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(backIn());
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 6s);
  EXPECT_FALSE(client.Run([&] { return client.App().GetLog().Contains("The server ended the connection"); }));

  // The server says goodbye (its user disconnects, as when it ends): the client, which
  // might have no other way back, calls again at the same pace.
  const std::uint32_t serverId = IdOf(server);
  server.Run([&] { server.App().GetConnection().MenuDisconnectClick(); });
  lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.WaitForLine("The server ended the connection"));
  client.Run([&] {
    EXPECT_TRUE(client.App().ConnectTimer().Enabled() || client.App().State().HandshakeDone);
    EXPECT_EQ(client.App().State().IncomingHandshake.Kind, wire::HandshakeGoodbye);
    EXPECT_EQ(client.App().State().IncomingHandshake.ConnectID, serverId);
  });
  ASSERT_TRUE(backIn());
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 6s);

  // Without Auto Connect the client stays away and its log says once why.
  client.Run([&] { client.Platform().panel.handlers.AutoConnectChanged(false); });
  server.Run([&] { server.App().GetConnection().MenuDisconnectClick(); });
  ASSERT_TRUE(client.WaitFor([](App& app) { return app.GetTransport().CurrentPeer == nullptr; }));
  std::this_thread::sleep_for(3500ms);
  client.Run([&] {
    EXPECT_EQ(client.App().GetTransport().CurrentPeer, nullptr);
    EXPECT_FALSE(client.App().ConnectTimer().Enabled());
    EXPECT_EQ(client.App().GetLog().Count("The server ended the connection"), 2u);
  });
}

TEST_F(ConnectionTest, GoingToSleepDisconnectsAndStaysDisconnected) {
  Computer server(Folder("server"), ServerOptions(port), Answer(true));
  Computer client(Folder("client"), ClientOptions(port, false, /*autoConnect=*/true));
  ASSERT_TRUE(Connected(client));
  client.Run([&] { client.Platform().suspend(); });
  EXPECT_TRUE(client.WaitForLine("Disconnected"));
  EXPECT_TRUE(server.WaitForLine("Disconnected right client"));
  std::this_thread::sleep_for(3500ms);  // longer than the reconnect period
  client.Run([&] {
    EXPECT_EQ(client.App().GetTransport().CurrentPeer, nullptr);
    EXPECT_FALSE(client.App().ConnectTimer().Enabled());
  });
}

TEST_F(ConnectionTest, SwitchingAConnectedClientToServerSaysGoodbyeWithItsRequestFields) {
  Computer server(Folder("server"), ServerOptions(port), Answer(true));
  Computer client(Folder("client"), ClientOptions(port, /*left=*/true));
  Connect(client);
  ASSERT_TRUE(Connected(server));
  const std::uint32_t clientId = IdOf(client);
  const std::int32_t clientMetric = client.Run([&] { return client.App().State().ScreenMetric; });

  client.Run([&] {
    client.App().State().Port = testing::FreePort();  // its own server port, not the peer's
    client.Platform().panel.handlers.ServerChosen();
  });
  EXPECT_TRUE(client.WaitForLine("Accepting connections"));
  ASSERT_TRUE(server.WaitForLine("Disconnected left client"));
  server.Run([&] {
    const wire::HandshakeRecord& goodbye = server.App().State().IncomingHandshake;
    EXPECT_EQ(goodbye.Kind, wire::HandshakeGoodbye);
    EXPECT_EQ(goodbye.ConnectID, clientId);
    EXPECT_EQ(goodbye.Side, wire::HandshakeSideLeft);  // left over from the request
    EXPECT_EQ(goodbye.Metric, clientMetric);
  });
  client.Run([&] {
    EXPECT_TRUE(client.App().State().IsServer);
    EXPECT_NE(client.App().GetTransport().ServerHost(), nullptr);
    EXPECT_EQ(client.App().GetTransport().ClientHost(), nullptr);
  });
}

// The admission question is modal: the network keeps running under it. If the asking
// client leaves meanwhile, a Yes admits nobody and remembers nothing.
TEST_F(ConnectionTest, ClientLeavingWhileTheQuestionIsOpenIsNotAdmitted) {
  Computer* serverRef = nullptr;
  std::atomic<bool> left{false};
  auto whileOpen = [&] {
    // Runs on the server's thread inside the box: service the network until the
    // client has gone, as the keep-alive timer would.
    app::App& app = serverRef->App();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!app.GetLog().Contains("Disconnected right client") && std::chrono::steady_clock::now() < end)
      app.GetTransport().ServiceNetwork(1);
    left = app.GetLog().Contains("Disconnected right client");
  };
  Computer server(Folder("server"), ServerOptions(port), Answer(true, whileOpen));
  serverRef = &server;
  Computer client(Folder("client"), ClientOptions(port));
  const std::uint32_t clientId = IdOf(client);
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  // The client gives up while the server's user thinks (the server's thread is inside
  // the box now, so only the client is asked).
  ASSERT_TRUE(client.WaitFor([](App& app) { return app.State().Connecting; }));
  std::this_thread::sleep_for(200ms);
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });  // abort
  EXPECT_TRUE(client.WaitForLine("Connect aborted"));
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (!left && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(left);
  server.Run([&] {
    EXPECT_FALSE(net::Admission::IsKnownPeer(server.App().State().KnownPeers, clientId));
    EXPECT_FALSE(server.App().State().HandshakeDone);
    EXPECT_EQ(server.App().GetTransport().RightPeer, nullptr);
    EXPECT_FALSE(server.App().GetLog().Contains("UDP Connection accepted from: alice@desk"));
  });
}

// The answer to the handshake request never comes: the server's connection drops first.
// The client must then be ready to connect again, not left "connecting".
TEST_F(ConnectionTest, AConnectionLostWhileTheAnswerIsAwaitedLeavesTheClientReadyToConnect) {
  testing::TransportNode server(true);
  ASSERT_TRUE(server.transport.OpenServerHost(port));
  int requests = 0;
  server.transport.SetChannelHandler(net::ChannelHandshake, [&](net::ReceivedPacket&) { ++requests; });
  auto pumpServerUntil = [&](const std::function<bool()>& done) {
    return testing::PumpUntil({&server.transport}, done, 5000ms);
  };
  Computer client(Folder("client"), ClientOptions(port));

  Connect(client);
  ASSERT_TRUE(pumpServerUntil([&] { return requests == 1; }));
  ASSERT_TRUE(client.WaitFor([](App& app) { return app.State().Connecting; }));
  enet_peer_disconnect_now(server.transport.CurrentPeer, 0);
  ASSERT_TRUE(client.WaitFor([](App& app) { return app.GetTransport().CurrentPeer == nullptr; }));
  client.Run([&] {
    EXPECT_FALSE(client.App().State().Connecting);
    EXPECT_EQ(client.App().State().Panel.ButtonConnectCaption, "Connect to Server");
  });

  // The next click connects.
  Connect(client);
  EXPECT_TRUE(pumpServerUntil([&] { return requests == 2; }));
  EXPECT_TRUE(client.WaitFor([](App& app) { return app.State().Connecting; }));
  EXPECT_FALSE(client.Run([&] { return client.App().GetLog().Contains("Connect aborted"); }));
}

// A name that takes long to resolve (a dead resolver) holds up nothing: the panel answers,
// the connect timer starts no second lookup while one runs, a click aborts and the late
// answer is dropped, and the App may even go away while a lookup runs.
TEST_F(ConnectionTest, ASlowNameLookupHoldsUpNothingAndAnAbortDropsItsAnswer) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int lookups = 0;
    int answered = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto resolver = [gate](const std::string& name) -> std::optional<std::uint32_t> {
    std::unique_lock lock(gate->mutex);
    ++gate->lookups;
    gate->opened.wait_for(lock, 10s, [&] { return gate->open; });
    ++gate->answered;
    return name == "tandrel-server.test" ? std::optional<std::uint32_t>(htonl(INADDR_LOOPBACK)) : std::nullopt;
  };
  auto setGate = [&](bool open) {
    std::lock_guard lock(gate->mutex);
    gate->open = open;
    gate->opened.notify_all();
  };
  auto answered = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->answered;
  };
  auto lookups = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->lookups;
  };

  testing::TransportNode server(true);
  ASSERT_TRUE(server.transport.OpenServerHost(port));
  FakePlatform platform;
  platform.system.settingsFolder = Folder("client");
  CommandLine options = ClientOptions(port, false, /*autoConnect=*/true);
  options.clientAddress = "tandrel-server.test";
  auto app = std::make_unique<App>(platform, nullptr, options);
  app->GetConnection().SetNameResolver(resolver);

  const auto begin = std::chrono::steady_clock::now();
  app->Start();  // the first automatic attempt
  platform.loop.Advance(10000);
  platform.panel.handlers.BorderChanged(90);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(app->State().Percentage, 90);
  for (int i = 0; i < 200 && lookups() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lookups(), 1);
  EXPECT_EQ(platform.panel.shown.ButtonConnectCaption, "Abort connecting");

  platform.panel.handlers.AutoConnectChanged(false);
  platform.panel.handlers.ConnectCommand();
  EXPECT_TRUE(app->GetLog().Contains("Connect aborted"));
  EXPECT_EQ(platform.panel.shown.ButtonConnectCaption, "Connect to Server");
  setGate(true);
  for (int i = 0; i < 200 && answered() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  platform.Pump(100);
  EXPECT_EQ(app->GetTransport().ServerPeer, nullptr);  // the late answer dialled nobody
  EXPECT_TRUE(platform.dialogs.messages.empty());

  // Once the name's answer comes, the connection is made.
  platform.panel.handlers.ConnectCommand();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!app->State().Connecting && std::chrono::steady_clock::now() < until) {
    server.transport.ServiceNetwork(1);
    platform.Pump(1);
  }
  EXPECT_TRUE(app->State().Connecting);
  EXPECT_EQ(lookups(), 2);

  // The App goes while a lookup runs; the answer that comes afterwards finds nothing.
  setGate(false);
  platform.panel.handlers.ConnectCommand();  // abort the attempt above
  platform.panel.handlers.ConnectCommand();  // and start one that waits
  for (int i = 0; i < 200 && lookups() < 3; ++i) std::this_thread::sleep_for(5ms);
  app.reset();
  setGate(true);
  for (int i = 0; i < 200 && answered() < 3; ++i) std::this_thread::sleep_for(5ms);
  platform.Pump(10);
  EXPECT_EQ(answered(), 3);
}

// A connect attempt that fails says where it tried, before "Unable to connect!" (by hand)
// or "Autoconnect failed" (automatic); it waits 2 s for an answer without holding the loop.
TEST_F(ConnectionTest, AFailedAttemptNamesTheAddressAndPortItTried) {
  struct Case {
    std::string address;
    bool automatic;
    std::string line;
  };
  const std::string port = std::to_string(this->port);  // nothing listens there
  const std::vector<Case> cases{
      {"127.0.0.1", false, "No answer from 127.0.0.1 port " + port},
      {"127.0.0.1", true, "No answer from 127.0.0.1 port " + port},
      {"nowhere.invalid", false, "Cannot resolve name: nowhere.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakePlatform platform;
    platform.system.settingsFolder = Folder("client" + std::to_string(&c - cases.data()));
    CommandLine options = ClientOptions(this->port, false, c.automatic);
    // By hand, the address is typed into the panel (one on the command line connects at start).
    options.clientAddress = c.automatic ? std::optional<std::string>(c.address) : std::nullopt;
    App app(platform, nullptr, options);
    app.GetConnection().SetNameResolver([](const std::string&) { return std::nullopt; });
    app.Start();
    if (!c.automatic) {
      platform.panel.handlers.ServerAddressEdited(c.address);
      platform.panel.handlers.ConnectCommand();
    }
    if (c.address == "127.0.0.1") {
      platform.Pump(1990);
      EXPECT_FALSE(app.GetLog().Contains(c.line));
      EXPECT_EQ(platform.panel.shown.ButtonConnectCaption, "Abort connecting");
      platform.Pump(20);
    } else {
      for (int i = 0; i < 200 && !app.GetLog().Contains(c.line); ++i) {
        std::this_thread::sleep_for(5ms);
        platform.Pump(1);
      }
    }
    ASSERT_TRUE(app.GetLog().Contains(c.line));
    EXPECT_EQ(app.GetLog().Contains("Autoconnect failed"), c.automatic);
    EXPECT_EQ(platform.dialogs.messages,
              c.automatic ? std::vector<std::string>{} : std::vector<std::string>{"Unable to connect!"});
    EXPECT_EQ(app.GetTransport().ServerPeer, nullptr);
    EXPECT_EQ(platform.panel.shown.ButtonConnectCaption, "Connect to Server");
  }
}

TEST_F(ConnectionTest, AListeningServerNamesThePortsAFirewallMustLetIn) {
  FakePlatform platform;
  platform.system.settingsFolder = Folder("server");
  App app(platform, nullptr, ServerOptions(port));
  app.Start();
  const auto& lines = app.GetLog().Lines();
  const auto accepting = std::find(lines.begin(), lines.end(), "Accepting connections");
  ASSERT_NE(accepting, lines.end());
  ASSERT_NE(accepting + 1, lines.end());
  EXPECT_EQ(*(accepting + 1), "Clients reach this server on UDP and TCP port " + std::to_string(port) +
                                  ": a firewall on this computer must let both in");
}

// After 30 s of attempts that reach no server the log says, once, what to check; the
// retries go on at their pace. A connection starts the count afresh.
TEST_F(ConnectionTest, ThirtySecondsWithoutAServerBringOneHintAndAConnectionResetsIt) {
  const std::string hintStart = "No server reached for 30 s.";
  auto hints = [&](App& app) {
    int count = 0;
    for (const std::string& line : app.GetLog().Lines()) count += line.starts_with(hintStart);
    return count;
  };
  auto attempts = [&](App& app) {
    return static_cast<int>(app.GetLog().Count("Autoconnect failed"));
  };
  FakePlatform platform;
  platform.system.settingsFolder = Folder("client");
  App app(platform, nullptr, ClientOptions(port, false, /*autoConnect=*/true));
  app.Start();
  // Attempts every 3 s, each given 2 s: the one started at 30 s fails at 32 s.
  for (int ms = 0; ms < 31000; ms += 100) platform.Pump(100);
  EXPECT_EQ(hints(app), 0);
  EXPECT_EQ(attempts(app), 10);
  for (int ms = 0; ms < 2000; ms += 100) platform.Pump(100);
  ASSERT_EQ(hints(app), 1);
  for (const std::string& line : app.GetLog().Lines()) {
    if (!line.starts_with(hintStart)) continue;
    for (const char* part : {"address", "same network", "runs there as the server",
                             "firewall lets UDP and TCP port"})
      EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
    EXPECT_NE(line.find(std::to_string(port)), std::string::npos) << line;
  }
  // Another minute of failures: still one hint, and the retries never stopped.
  for (int ms = 0; ms < 60000; ms += 100) platform.Pump(100);
  EXPECT_EQ(hints(app), 1);
  EXPECT_EQ(attempts(app), 31);
  EXPECT_TRUE(platform.dialogs.messages.empty());

  // The server comes up; the client gets in.
  auto server = std::make_unique<Computer>(Folder("server"), ServerOptions(port), Answer(true));
  for (int i = 0; i < 4000 && !app.State().HandshakeDone; ++i) {
    std::this_thread::sleep_for(1ms);
    platform.Pump(5);
  }
  ASSERT_TRUE(app.State().HandshakeDone);
  platform.panel.handlers.ConnectCommand();  // the user disconnects
  server.reset();

  // A new series of attempts by hand: the hint comes again once it has lasted 30 s.
  for (int attempt = 0; attempt < 4; ++attempt) {
    platform.panel.handlers.ConnectCommand();
    for (int ms = 0; ms < 10000; ms += 100) platform.Pump(100);
  }
  EXPECT_EQ(hints(app), 2);
  EXPECT_EQ(platform.dialogs.messages, std::vector<std::string>(4, "Unable to connect!"));
}

TEST_F(ConnectionTest, AServerThatCannotListenDoesNotSayItAccepts) {
  testing::TransportNode squatter(true);
  ASSERT_TRUE(squatter.transport.OpenServerHost(port));  // the port is taken
  FakePlatform platform;
  platform.system.settingsFolder = Folder("server");
  App app(platform, nullptr, ServerOptions(port));
  app.Start();
  EXPECT_EQ(platform.dialogs.messages, std::vector<std::string>{"Network error setting up server!"});
  EXPECT_EQ(app.GetTransport().ServerHost(), nullptr);
  EXPECT_FALSE(app.GetLog().Contains("Accepting connections"));
}

// An idle connection does not wake the program 25 times a second: its keep-alive ticks
// slow down, yet the connection's pings keep it alive past the loss timeout; a crossing
// brings the ticks back at once, so its hold-off runs out as soon as before.
TEST_F(ConnectionTest, AnIdleConnectionTicksSlowlyAndLivesOnAndACrossingBringsTheTicksBack) {
  Computer server(Folder("server"), ServerOptions(port), Answer(true));
  Computer client(Folder("client"), ClientOptions(port, false, /*autoConnect=*/true));
  ASSERT_TRUE(Connected(server));
  ASSERT_TRUE(Connected(client));
  const auto quiet = [](App& app) { return app.KeepAliveTimer().Interval() > 40; };
  ASSERT_TRUE(server.WaitFor(quiet, 3000ms));
  ASSERT_TRUE(client.WaitFor(quiet, 3000ms));

  // Longer than the loss timeout after which a peer not heard from is given up.
  const ENetPeer* peer = server.Run([&] { return server.App().GetTransport().RightPeer; });
  std::this_thread::sleep_for(6500ms);
  server.Run([&] {
    EXPECT_EQ(server.App().GetTransport().RightPeer, peer);
    EXPECT_TRUE(quiet(server.App()));
  });
  client.Run([&] {
    EXPECT_TRUE(client.App().State().HandshakeDone);
    EXPECT_FALSE(client.App().GetLog().Contains("Disconnected"));
  });

  // The pointer reaches the client's edge: the hold-off of the crossing counts 40 ms ticks.
  const std::uint64_t crossed = server.Run([&] {
    FakePlatform& platform = server.Platform();
    platform.input.pointerX = 1919;
    platform.input.pointerY = 500;
    platform.input.pointerWatch();
    EXPECT_FALSE(server.App().State().FocusLocal);
    EXPECT_EQ(server.App().State().SwitchHoldoff, 4u);
    return platform.loop.TickCount();
  });
  std::uint64_t heldOff = 0;
  ASSERT_TRUE(server.WaitFor([&](App& app) {
    if (app.State().SwitchHoldoff != 0) return false;
    heldOff = server.Platform().loop.TickCount() - crossed;
    return true;
  }, 2000ms, std::chrono::microseconds(500)));
  EXPECT_GE(heldOff, 80u);
  EXPECT_LE(heldOff, 200u) << "three ticks of 40 ms, not of a second";
  EXPECT_TRUE(server.WaitFor(quiet, 3000ms)) << "and slow again once it has run out";
}

}  // namespace
}  // namespace tandrel::app
