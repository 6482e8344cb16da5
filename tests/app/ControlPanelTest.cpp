// Option changes between two connected computers, and the panel's own handlers: the
// echo rule, the side exchange, check marks that move without running their action,
// sends only on real changes, and the one-time tray notice.
#include "app/ControlPanel.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "net/Admission.h"
#include "net/SecureHandshake.h"
#include "platform/fake/FakePlatform.h"
#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"
#include "wire/ControlRecord.h"
#include "wire/KeyRecord.h"
#include "wire/MouseRecord.h"
#include "wire/PointerRecord.h"
#include "wire/SecureHandshakeMessage.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using platform::fake::DialogAnswer;
using platform::fake::FakePlatform;
using testing::Computer;

// A server and a client, admitted and connected, counting the control records each
// receives from then on (the server's options that follow each admission, and the echoes
// they raise, are counted apart).
class LinkedPair : public ::testing::Test {
 protected:
  // The options the server sends at each admission: four values and five check marks.
  static constexpr int SharedOptions = 9;

  // Runs on the server before the client connects.
  virtual void BeforeConnect() {}

  void SetUp() override {
    CommandLine serverOptions;
    serverOptions.server = true;
    serverOptions.port = port;
    server = std::make_unique<Computer>(folder / "server", serverOptions, [](FakePlatform& p) {
      p.dialogs.script.push_back(DialogAnswer{true, {}});
    });
    CommandLine clientOptions;
    clientOptions.clientAddress = "127.0.0.1";
    clientOptions.onLeft = false;
    clientOptions.port = port;
    client = std::make_unique<Computer>(folder / "client", clientOptions);
    for (Computer* computer : {server.get(), client.get()}) {
      computer->Run([this, computer] {
        // Count what arrives on the control channel, then handle it as usual.
        auto& app = computer->App();
        auto& count = computer == server.get() ? atServer : atClient;
        app.GetTransport().SetChannelHandler(net::ChannelControl, [&app, &count](net::ReceivedPacket& packet) {
          ++count;
          app.GetControlMessages().OnControlPacket(packet);
        });
      });
    }
    server->Run([this] { BeforeConnect(); });
    client->Run([this] { client->App().GetConnection().ActionConnectExecute(); });
    ASSERT_TRUE(server->WaitFor([](App& app) { return app.State().HandshakeDone; }));
    ASSERT_TRUE(client->WaitFor([](App& app) { return app.State().HandshakeDone; }));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (atClient < SharedOptions && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    Settle();
    optionsAtAdmission = atClient.exchange(0);
    echoesOfAdmission = atServer.exchange(0);
  }

  // Lets the network settle, then reports what each side received.
  void Settle() { std::this_thread::sleep_for(300ms); }

  testing::TempFolder folder;
  std::uint16_t port = testing::FreePort();
  std::unique_ptr<Computer> server;
  std::unique_ptr<Computer> client;
  std::atomic<int> atServer{0};
  std::atomic<int> atClient{0};
  int optionsAtAdmission = 0;
  int echoesOfAdmission = 0;
};

// A server whose options differ from the client's (changed while nobody was connected,
// so sent nowhere; or left from before a restart): the client it admits shows the
// server's at once. Values it takes run its handlers, which echo each once; check marks
// move alone, as for any change, and the client's own sharing switches stay.
class ServerWithOwnOptions : public LinkedPair {
 protected:
  void BeforeConnect() override {
    auto& on = server->Platform().panel.handlers;
    on.BorderChanged(50);
    on.ClipChanged(20);
    on.GreyOutChanged(30);
    on.OverwriteChanged(0);
    on.ShareMouseToggled(false);
    on.ShareClipboardToggled(false);
    on.VideoShareToggled(false);
    server->App().Panel().ActionCustomClipExecute(true);
  }
};

TEST_F(ServerWithOwnOptions, TheAdmittedClientShowsTheServersOptionsAtOnce) {
  EXPECT_EQ(optionsAtAdmission, SharedOptions);
  EXPECT_EQ(echoesOfAdmission, 4) << "one echo for each of the four values the client did not show";
  client->Run([this] {
    const auto& state = client->App().State();
    const auto& panel = state.Panel;
    EXPECT_EQ(panel.SpinEditBorder, 50);
    EXPECT_EQ(panel.SpinEditClip, 20);
    EXPECT_EQ(panel.SpinEditGreyOut, 30);
    EXPECT_EQ(panel.RadioGroupOverwrite, 0);
    EXPECT_EQ(state.Percentage, 50);
    EXPECT_EQ(state.AskClip, 20);
    EXPECT_EQ(state.FileOverwrite, 0);
    EXPECT_FALSE(panel.ActionShareMouse.Checked);
    EXPECT_TRUE(panel.ActionShareKeyboard.Checked);
    EXPECT_FALSE(panel.ActionShareClipboard.Checked);
    EXPECT_FALSE(panel.ActionVideoShare.Checked);
    EXPECT_TRUE(panel.ActionCustomClip.Checked);
    EXPECT_TRUE(state.ShareMouse && state.ShareClip && state.SkipCustomClip) << "the client's own switches moved";
    EXPECT_EQ(client->Platform().panel.shown.RadioGroupOverwrite, 0) << "the window does not show it";
  });
  server->Run([this] {
    const auto& state = server->App().State();
    EXPECT_EQ(state.Percentage, 50);
    EXPECT_EQ(state.AskClip, 20);
    EXPECT_EQ(state.Panel.SpinEditGreyOut, 30);
    EXPECT_EQ(state.FileOverwrite, 0);
  });
  Settle();
  EXPECT_EQ(atServer + atClient, 0) << "the echoes went on";
}

TEST_F(LinkedPair, ABorderChangeArrivesIsEchoedOnceAndStops) {
  server->Run([this] {
    server->Platform().system.virtualDesktop.height = 1080;
    server->Platform().panel.handlers.BorderChanged(90);
  });
  ASSERT_TRUE(client->WaitFor([](App& app) { return app.State().Percentage == 90; }));
  Settle();
  EXPECT_EQ(atClient, 1);  // the change
  EXPECT_EQ(atServer, 1);  // its one echo, which the server's control already shows
  server->Run([this] {
    EXPECT_EQ(server->App().State().Percentage, 90);
    EXPECT_EQ(server->App().State().BorderMargin, 54);
  });
  // Stored a moment later, without waiting for the panel to be hidden.
  EXPECT_TRUE(server->WaitFor([this](App&) {
    std::ifstream stored(std::filesystem::path(folder / "server") / "settings.conf");
    const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    return text.find("\nPercentage=dword:90\n") != std::string::npos;
  }, 3s));
  client->Run([this] { EXPECT_EQ(client->App().State().Panel.SpinEditBorder, 90); });
}

// Two changes inside one round trip: each side would echo the other's older value back
// for ever. Both must settle on the newest value after a handful of records.
TEST_F(LinkedPair, TwoQuickChangesSettleWithoutAStorm) {
  server->Run([this] {
    server->Platform().panel.handlers.BorderChanged(90);
    server->Platform().panel.handlers.BorderChanged(100);
  });
  std::this_thread::sleep_for(1s);
  EXPECT_LE(atServer + atClient, 6);
  EXPECT_EQ(server->Run([this] { return server->App().State().Percentage; }), 100);
  EXPECT_EQ(client->Run([this] { return client->App().State().Percentage; }), 100);
}

TEST_F(LinkedPair, SetSideMovesTheClientToTheOtherSlotWithItsMetrics) {
  server->Run([this] {
    auto& state = server->App().State();
    state.LeftScreenMetric = 111;
    state.RightScreenMetric = 222;
  });
  ENetPeer* clientPeer = server->Run([this] { return server->App().GetTransport().RightPeer; });
  ASSERT_NE(clientPeer, nullptr);

  client->Run([this] { client->Platform().panel.handlers.SwapSidesCommand(); });  // right → left
  ASSERT_TRUE(server->WaitFor([&](App& app) { return app.GetTransport().LeftPeer == clientPeer; }));
  server->Run([this] {
    EXPECT_EQ(server->App().GetTransport().RightPeer, nullptr);
    EXPECT_EQ(server->App().State().LeftScreenMetric, 222);
    EXPECT_EQ(server->App().State().RightScreenMetric, 111);
  });
  client->Run([this] {
    const auto& state = client->App().State();
    EXPECT_TRUE(state.OnLeft && state.ClientLeft && !state.OnRight && !state.ClientRight);
    EXPECT_TRUE(state.Panel.RadioButtonLeft);
    EXPECT_FALSE(state.Panel.RadioButtonRight);
  });

  // Reporting the side it already holds changes nothing; ticking the side it is on sends nothing.
  client->Run([this] {
    client->App().GetControlMessages().SendControl(wire::SetSide, 0, 0, 0, 1);
    client->Platform().panel.handlers.LeftClicked();
  });
  Settle();
  EXPECT_EQ(atServer, 2);
  server->Run([&] { EXPECT_EQ(server->App().GetTransport().LeftPeer, clientPeer); });
}

TEST_F(LinkedPair, ASharingSwitchMovesOnlyThePeersCheckMark) {
  client->Run([this] { client->Platform().panel.handlers.ShareMouseToggled(false); });
  ASSERT_TRUE(server->WaitFor([](App& app) { return !app.State().Panel.ActionShareMouse.Checked; }));
  Settle();
  server->Run([this] {
    EXPECT_TRUE(server->App().State().ShareMouse);  // its own setting stays
    EXPECT_EQ(server->Platform().panel.shown.ActionShareMouse.Checked, false);  // the window shows it
  });
  client->Run([this] { EXPECT_FALSE(client->App().State().ShareMouse); });
  EXPECT_EQ(atClient, 0);  // nothing is sent back
}

TEST_F(LinkedPair, ClipLimitAndOverwriteAreSentOnlyOnARealChange) {
  // At a first start the clip box shows 40 while the stored limit is 70.
  client->Run([this] {
    auto& on = client->Platform().panel.handlers;
    on.ClipChanged(40);  // the value it shows: nothing
    on.OverwriteChanged(1);  // the choice already selected: nothing
  });
  Settle();
  EXPECT_EQ(atServer, 0);
  client->Run([this] {
    auto& on = client->Platform().panel.handlers;
    on.ClipChanged(39);
    on.ClipChanged(40);  // back to 40: differs from the stored 39, so sent and stored
    on.OverwriteChanged(3);
  });
  ASSERT_TRUE(server->WaitFor([](App& app) { return app.State().FileOverwrite == 3; }));
  Settle();
  EXPECT_EQ(atServer, 3);
  server->Run([this] {
    EXPECT_EQ(server->App().State().AskClip, 40);
    EXPECT_EQ(server->App().State().Panel.RadioGroupOverwrite, 3);
  });
  client->Run([this] { EXPECT_EQ(client->App().State().AskClip, 40); });
  // An out-of-range limit is shown clamped, as the box holds 1 to 40.
  client->Run([this] { client->App().GetControlMessages().SendControl(wire::SetClipLimit, 500, 0, 0, 0); });
  Settle();
  server->Run([this] { EXPECT_EQ(server->App().State().Panel.SpinEditClip, 40); });
}

// A server, and a raw ENet client of the test's own that speaks whatever it is told to.
class UntrustedPeerTest : public ::testing::Test {
 protected:
  static CommandLine ServerOptions(std::uint16_t port) {
    CommandLine options;
    options.server = true;
    options.port = port;
    return options;
  }
  static CommandLine ClientOptions(std::uint16_t port) {
    CommandLine options;
    options.clientAddress = "127.0.0.1";
    options.port = port;
    return options;
  }
  // Connects the raw peer and waits until the server has taken the connection too.
  void Dial() {
    const auto requests = [&] {
      return server.Run([&] {
        return server.App().GetLog().Count("Connection requested from: 127.0.0.1");
      });
    };
    const auto before = requests();
    ASSERT_TRUE(raw.transport.OpenClientHost());
    ASSERT_NE(testing::Dial(raw.transport, port), nullptr);
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.CurrentPeer != nullptr; }));
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return requests() > before; }));
  }
  // A HandshakeRequest from `node` whose label field holds exactly the given bytes.
  static void SendRequest(testing::TransportNode& node, std::uint32_t connectId, std::string_view label = "eve@desk") {
    wire::HandshakeRecord request;
    request.Kind = wire::HandshakeRequest;
    request.Side = wire::HandshakeSideRight;
    request.ConnectID = connectId;
    std::copy_n(label.begin(), std::min(label.size(), request.UserLabel.size()), request.UserLabel.begin());
    node.transport.SendReliable(net::ChannelHandshake, wire::Encode(request));
  }
  // What a modal box does on the server's thread: its nested loop keeps the sockets and
  // timers running until the box is closed.
  std::function<void()> NestedLoop(std::atomic<bool>& open, std::atomic<bool>& close) {
    return [this, &open, &close] {
      open = true;
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!close && std::chrono::steady_clock::now() < end) {
        server.Platform().loop.PollSockets(1);
        server.Platform().loop.Advance(1);
      }
    };
  }
  bool Admitted(Computer& client) {
    return client.Run([&] { return client.App().State().HandshakeDone; });
  }
  // The client was admitted before: by its ConnectID, and by its key as a Tandrel is.
  void KnownToTheServer(Computer& client) {
    const std::uint32_t id = client.Run([&] { return client.App().State().ConnectID; });
    const auto key = client.Run([&] { return net::IdentityFromSecret(client.App().State().IdentitySecret).Public; });
    server.Run([&] {
      net::Admission::EnterKnownPeer(server.App().State().KnownPeers, id);
      server.App().State().KnownClientKeys.push_back(core::KnownClientKey{key, id, "alice@desk"});
    });
  }

  testing::TempFolder folder;
  std::uint16_t port = testing::FreePort();
  Computer server{folder / "server", ServerOptions(port)};
  testing::TransportNode raw{false};
};

// A peer that never completes the handshake gets nothing acted on. Its whole control,
// pointer, key and mouse records are ignored (at a user's pace); anything else before it is
// admitted (a record of another size or on another channel, a short handshake) ends its
// connection at once.
TEST_F(UntrustedPeerTest, RecordsBeforeTheHandshakeAndShortHandshakesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Dial());
  const auto before = server.Run([&] { return server.App().State().Panel; });
  const auto unchanged = [&] {
    server.Run([&] {
      const auto& state = server.App().State();
      EXPECT_EQ(state.Panel, before);
      EXPECT_EQ(state.Percentage, 80);
      EXPECT_FALSE(state.HandshakeDone);
      EXPECT_TRUE(server.Platform().dialogs.questions.empty());
      EXPECT_EQ(server.App().GetTransport().LeftPeer, nullptr);
      EXPECT_EQ(server.App().GetTransport().RightPeer, nullptr);
    });
  };

  const auto control = [](std::int32_t command, std::int32_t value, std::uint8_t flag) {
    return wire::Encode(wire::ControlRecord{command, value, flag, 0, 0, 0});
  };
  for (std::int32_t command = 1; command <= 13; ++command)
    raw.transport.SendReliable(net::ChannelControl, control(command, 33, 0));
  // What a client's user does at its edge while asked about: a hand-over, keys, moves.
  raw.transport.SendReliable(net::ChannelPointer, wire::Encode(wire::PointerRecord{1, 0, 1, 0, 30000}));
  raw.transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0x41, 0x1E, 0, 0}));
  raw.transport.SendReliable(net::ChannelKey, wire::Encode(wire::KeyRecord{0x41, 0x1E, 0, 2}));
  raw.transport.SendReliable(net::ChannelMouse, wire::Encode(wire::MouseRecord{wire::MouseEventMove, 4, 4, 0}));
  ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] {
    return server.Run([&] { return server.App().GetTransport().Counts().received; }) == 17u;
  }));
  testing::PumpUntil({&raw.transport}, [] { return false; }, 300ms);
  ASSERT_NE(raw.transport.CurrentPeer, nullptr) << "whole records are ignored, the connection stays";
  unchanged();
  server.Run([&] { EXPECT_TRUE(server.Platform().input.injectedKeys.empty()); });

  // More of them than a user makes in a second is a flood.
  for (std::uint32_t i = 0; i <= 2 * net::Transport::IgnoredRecordsPerSecond; ++i)
    raw.transport.SendUnsequenced(net::ChannelMouse, wire::Encode(wire::MouseRecord{wire::MouseEventMove, 1, 0, 0}));
  ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.CurrentPeer == nullptr; }))
      << "a flood of ignored records kept its connection";
  EXPECT_EQ(server.Run([&] {
    return server.App().GetLog().Count("Data before the handshake from 127.0.0.1, disconnected");
  }), 1u);
  unchanged();
  const auto flooded = server.Run([&] { return server.App().GetTransport().Counts().received; });

  wire::HandshakeRecord request;
  request.Kind = wire::HandshakeRequest;
  const auto full = wire::Encode(request);
  const std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> others{
      {1, std::vector<std::uint8_t>(16, 0xAB)},
      {2, std::vector<std::uint8_t>(16, 0xAB)},
      {3, std::vector<std::uint8_t>(8, 0xAB)},
      {3, {}},
      {4, std::vector<std::uint8_t>(16, 0xAB)},
      {5, std::vector<std::uint8_t>(16, 0xAB)},
      {7, std::vector<std::uint8_t>(13, 0xAB)},
      {net::ChannelHandshake, {full.begin(), full.begin() + 271}},  // one byte short
      {net::ChannelHandshake, {1, 0, 0, 0}},
      // A key exchange's message that no request of its began.
      {net::ChannelHandshake, wire::Encode(wire::SecureHandshakeMessage{2, std::vector<std::uint8_t>(128, 0x11)})},
  };
  for (std::size_t i = 0; i < others.size(); ++i) {
    const auto& [channel, bytes] = others[i];
    SCOPED_TRACE("channel " + std::to_string(channel) + ", " + std::to_string(bytes.size()) + " bytes");
    ASSERT_NO_FATAL_FAILURE(Dial());
    raw.transport.SendReliable(channel, bytes);
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.CurrentPeer == nullptr; }))
        << "the connection is dropped";
    EXPECT_EQ(server.Run([&] {
      return server.App().GetLog().Count("Data before the handshake from 127.0.0.1, disconnected");
    }), i + 2);
    unchanged();
  }
  server.Run([&] {
    const auto& counts = server.App().GetTransport().Counts();
    EXPECT_EQ(counts.received, flooded + others.size());
    EXPECT_EQ(counts.released, counts.received);
  });
}

// An admitted peer that sends garbage: random lengths and bytes on every channel. The
// server neither crashes nor leaks a packet, and its connection stays up.
TEST_F(UntrustedPeerTest, AnAdmittedPeerSendingRandomPacketsBreaksNothing) {
  server.Run([&] { net::Admission::EnterKnownPeer(server.App().State().KnownPeers, 4242); });

  ASSERT_NO_FATAL_FAILURE(Dial());
  wire::HandshakeRecord request;
  request.Kind = wire::HandshakeRequest;
  request.Side = 2;
  request.ConnectID = 4242;
  raw.transport.SendReliable(net::ChannelHandshake, wire::Encode(request));
  ASSERT_TRUE(server.WaitFor([](App& app) { return app.State().HandshakeDone; }));

  std::mt19937 random(20261215);
  const int count = 3000;
  for (int i = 0; i < count; ++i) {
    std::vector<std::uint8_t> bytes(random() % 40);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    // Now and then a well-formed record with wild values.
    if (i % 7 == 0 && bytes.size() >= 12) bytes[0] = static_cast<std::uint8_t>(random() % 14);
    const auto channel = static_cast<std::uint8_t>(random() % net::ChannelCount);
    if (channel == net::ChannelHandshake) continue;  // a goodbye would end the test early
    raw.transport.SendReliable(channel, bytes);
    if (i % 100 == 0) testing::PumpUntil({&raw.transport}, [] { return false; }, 5ms);
  }
  testing::PumpUntil({&raw.transport}, [] { return false; }, 1000ms);
  server.Run([&] {
    const auto& counts = server.App().GetTransport().Counts();
    EXPECT_GT(counts.received, 2000u);
    EXPECT_EQ(counts.released, counts.received);
    EXPECT_NE(server.App().GetTransport().RightPeer, nullptr);
    EXPECT_TRUE(server.App().State().HandshakeDone);
  });
}

// A peer that connects and never asks to be admitted holds nothing: a real client gets in
// meanwhile, and the silent one is disconnected once its few seconds are up.
TEST_F(UntrustedPeerTest, ASilentPeerHoldsNoSlotAndIsDroppedAfterItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(Dial());  // serviced all along, so ENet keeps it alive
  const auto connected = std::chrono::steady_clock::now();
  Computer client(folder / "client", ClientOptions(port));
  KnownToTheServer(client);
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return Admitted(client); }, 4s));

  ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.CurrentPeer == nullptr; }, 8s));
  const auto held = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(held, 4500ms);
  EXPECT_LT(held, 7s);
  EXPECT_TRUE(server.WaitForLine("No handshake from 127.0.0.1, disconnected"));
  server.Run([&] {
    EXPECT_NE(server.App().GetTransport().RightPeer, nullptr);
    EXPECT_TRUE(server.App().State().HandshakeDone);
    EXPECT_FALSE(server.App().GetLog().Contains("Connection refused, already connected to a client"));
  });
  EXPECT_TRUE(Admitted(client));
}

// About a hundred connections a second that vanish without a word, half as soon as their
// connection request is out and half once they are up. A real client still gets in.
TEST_F(UntrustedPeerTest, AFloodOfVanishingConnectionsKeepsNoRealClientOut) {
  Computer client(folder / "client", ClientOptions(port));
  KnownToTheServer(client);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread flood([&] {
    // Each connection from a socket of its own, as from computers of their own.
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = port;
    struct Dialling {
      net::HostPtr host;
      std::chrono::steady_clock::time_point since;
    };
    std::deque<Dialling> dialling;
    for (int n = 0; !stop; ++n) {
      const auto now = std::chrono::steady_clock::now();
      net::HostPtr host(enet_host_create(nullptr, 1, net::ChannelCount, 0, 0));
      if (host != nullptr && enet_host_connect(host.get(), &address, net::ChannelCount, 0) != nullptr) {
        ++made;
        enet_host_flush(host.get());
        if (n % 2 == 1) dialling.push_back({std::move(host), now});
      }
      // Gone once up (a host destroyed says nothing), or after a while without an answer.
      while (std::chrono::steady_clock::now() < now + 10ms) {
        for (auto& d : dialling) {
          ENetEvent event;
          while (d.host != nullptr && enet_host_service(d.host.get(), &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
              enet_host_flush(d.host.get());  // the acknowledgement that completes it at the server
              d.host.reset();
            }
            else if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      while (!dialling.empty() && (dialling.front().host == nullptr || now - dialling.front().since > 300ms))
        dialling.pop_front();
    }
  });
  std::this_thread::sleep_for(600ms);

  int tries = 0;
  bool admitted = false;
  while (!admitted && tries < 5) {
    ++tries;
    client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
    client.WaitFor([](App& app) {
      return app.State().HandshakeDone || (!app.State().Connecting && !app.GetConnection().Dialling());
    }, 6s);
    admitted = Admitted(client);
    if (!admitted) client.Run([&] { client.App().GetConnection().MenuDisconnectClick(); });
  }
  const int flooded = made;
  stop = true;
  flood.join();
  EXPECT_TRUE(admitted);
  EXPECT_LE(tries, 3);
  EXPECT_GT(flooded, 50);
  server.Run([&] {
    EXPECT_NE(server.App().GetTransport().RightPeer, nullptr);
    EXPECT_GT(server.App().GetLog().Count("Connection requested from: 127.0.0.1"), 20u);
  });
}

// Hundreds of requests on one connection, and requests from another computer while a box
// is open, make one box; so do requests from outside the local network, where the other
// computer is refused by the same rule, the slot being free while the notice shows. A
// client never asks its user anything.
TEST_F(UntrustedPeerTest, RequestsOpenOneBoxAtATimeAndOnlyOnAServer) {
  struct Case {
    const char* name;
    bool local;
    int requests;
  };
  for (const Case& c : {Case{"question", true, 300}, Case{"non-local refusal", false, 50}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> open{false};
    std::atomic<bool> close{false};
    const auto refusals = [&] {
      return server.App().GetLog().Count("Connection refused, already connected to a client");
    };
    const auto refusedBefore = server.Run([&] {
      if (!c.local) server.App().State().LocalPrefixCount = 0;  // no network of the server's
      server.Platform().dialogs.script.push_back(DialogAnswer{false, NestedLoop(open, close)});
      return refusals();
    });
    ASSERT_NO_FATAL_FAILURE(Dial());
    for (int i = 0; i < c.requests; ++i) SendRequest(raw, 77);
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return open.load(); }));

    testing::TransportNode other{false};
    ASSERT_TRUE(other.transport.OpenClientHost());
    ASSERT_NE(testing::Dial(other.transport, port), nullptr);
    ASSERT_TRUE(testing::PumpUntil({&raw.transport, &other.transport},
                                   [&] { return other.transport.CurrentPeer != nullptr; }));
    SendRequest(other, 78);
    EXPECT_TRUE(testing::PumpUntil({&raw.transport, &other.transport},
                                   [&] { return other.transport.ServerPeer == nullptr; }));  // sent away
    testing::PumpUntil({&raw.transport}, [] { return false; }, 300ms);
    close = true;
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.ServerPeer == nullptr; }, 5s));

    server.Run([&] {
      auto& dialogs = server.Platform().dialogs;
      EXPECT_EQ(dialogs.questions.size(), c.local ? 1u : 0u);
      EXPECT_EQ(dialogs.messages.size(), c.local ? 0u : 1u);
      EXPECT_EQ(refusals(), refusedBefore + (c.local ? 1 : 0));
      EXPECT_EQ(server.App().GetLog().Count("Refused a connection from outside the local network: 127.0.0.1"),
                c.local ? 0u : 2u);
      dialogs.questions.clear();
      dialogs.messages.clear();
    });
  }

  testing::TransportNode fakeServer{true};
  ASSERT_TRUE(fakeServer.transport.OpenServerHost(0));
  Computer client(folder / "client", ClientOptions(testing::BoundPort(fakeServer.transport.ServerHost())));
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  ASSERT_TRUE(testing::PumpUntil({&fakeServer.transport}, [&] {
    return client.Run([&] { return client.App().State().Connecting; });
  }));
  for (int i = 0; i < 20; ++i) SendRequest(fakeServer, 79);
  testing::PumpUntil({&fakeServer.transport}, [] { return false; }, 500ms);
  client.Run([&] {
    EXPECT_TRUE(client.Platform().dialogs.questions.empty());
    EXPECT_TRUE(client.Platform().dialogs.messages.empty());
    EXPECT_FALSE(client.App().State().HandshakeDone);
  });
}

// A stranger's question keeps no known client out: the client is admitted while it is
// open, and the question closes as No when the stranger leaves.
TEST_F(UntrustedPeerTest, AStrangersQuestionKeepsNoKnownClientOutAndClosesWhenItLeaves) {
  std::atomic<bool> open{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> ended{false};
  server.Run([&] {
    // Yes, had anyone answered; the box stays until it is closed for it.
    server.Platform().dialogs.script.push_back(DialogAnswer{true, [&] {
      open = true;
      auto& dialogs = server.Platform().dialogs;
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!dialogs.questionClosed && std::chrono::steady_clock::now() < end) {
        server.Platform().loop.PollSockets(1);
        server.Platform().loop.Advance(1);
      }
      closed = dialogs.questionClosed;
      ended = true;
    }});
  });
  ASSERT_NO_FATAL_FAILURE(Dial());
  SendRequest(raw, 77);
  ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return open.load(); }));

  Computer client(folder / "client", ClientOptions(port));
  KnownToTheServer(client);
  client.Run([&] { client.App().GetConnection().ActionConnectExecute(); });
  EXPECT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return Admitted(client); }, 10s))
      << "the known client was kept out by the stranger's question";
  testing::PumpUntil({&raw.transport}, [] { return false; }, 300ms);
  EXPECT_FALSE(ended.load()) << "the question stays about the stranger";

  ASSERT_NE(raw.transport.ServerPeer, nullptr);
  enet_peer_disconnect_now(raw.transport.ServerPeer, 0);  // the stranger leaves
  raw.transport.CloseClientHost();
  ASSERT_TRUE(testing::PumpUntil({}, [&] { return ended.load(); }, 8s));
  EXPECT_TRUE(closed.load()) << "the question was not closed for the stranger that left";
  server.Run([&] {
    EXPECT_EQ(server.Platform().dialogs.questions.size(), 1u);
    EXPECT_FALSE(net::Admission::IsKnownPeer(server.App().State().KnownPeers, 77));
    EXPECT_EQ(server.App().GetLog().Count("Rejected connection to: eve@desk, which left before the answer"), 1u);
  });
  EXPECT_TRUE(Admitted(client)) << "the known client stays";
}

// Labels are shown and logged as one line of readable text no longer than their field: a
// line break forges no log line, and binary shows as replacement characters.
TEST_F(UntrustedPeerTest, PeerLabelsAreShownAsOneLineOfReadableText) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  std::string allReplaced;
  for (int i = 0; i < 85; ++i) allReplaced += R;
  struct Case {
    std::string sent;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"eve\nUDP Connection accepted from: alice@desk", "eve" + R + "UDP Connection accepted from: alice@desk"},
      {std::string("\x01" "a" "\x7F" "\xC2\x85" "\xE2\x80\xA8" "\xC3\xA9" "\xFF" "\xC0\xAF" "z"),
       R + "a" + R + R + R + "\xC3\xA9" + R + R + R + "z"},
      {"J\xC3\xB6rg@B\xC3\xBCro", "J\xC3\xB6rg@B\xC3\xBCro"},
      {std::string(256, '\xFF'), allReplaced},                      // no zero: 255 bytes are read
      {std::string(254, 'a') + "\xC3\xA9", std::string(254, 'a')},  // the field cuts the last letter
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(Dial());
    SendRequest(raw, static_cast<std::uint32_t>(500 + i), cases[i].sent);
    // Asked, answered No, refused.
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.ServerPeer == nullptr; }, 5s));
    server.Run([&] {
      const auto& questions = server.Platform().dialogs.questions;
      ASSERT_EQ(questions.size(), i + 1);
      EXPECT_EQ(questions.back(), "Do you allow this user to connect: " + cases[i].shown);
      EXPECT_TRUE(server.App().GetLog().Contains("Rejected connection to: " + cases[i].shown));
    });
  }
  server.Run([&] {
    for (const std::string& line : server.App().GetLog().Lines()) {
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_NE(line, "UDP Connection accepted from: alice@desk");
    }
  });
}

// The panel's handlers without a network.
class PanelHandlersTest : public ::testing::Test {
 protected:
  PanelHandlersTest() { platform.system.settingsFolder = folder / "settings"; }
  testing::TempFolder folder;
  FakePlatform platform;
};

TEST_F(PanelHandlersTest, TheTrayNoticeIsShownOnceAndNeverOnExit) {
  {
    App app(platform, nullptr);
    app.Start();
    int intervalWhileOpen = 0;
    platform.dialogs.script.push_back(DialogAnswer{true, [&] { intervalWhileOpen = app.KeepAliveTimer().Interval(); }});
    platform.panel.handlers.HideCommand();
    ASSERT_EQ(platform.dialogs.messages, std::vector<std::string>{TrayNotice});
    EXPECT_EQ(intervalWhileOpen, 2);  // the network is serviced quickly behind the box
    EXPECT_EQ(app.KeepAliveTimer().Interval(), 40);
    EXPECT_TRUE(app.State().ToldAboutTray);
    platform.panel.handlers.ShowCommand();
    platform.panel.handlers.HideCommand();
    EXPECT_EQ(platform.dialogs.messages.size(), 1u);
  }
  // A later run remembers it; and Exit never shows it, even the first time.
  FakePlatform fresh;
  fresh.system.settingsFolder = folder / "fresh";
  App app(fresh, nullptr);
  app.Start();
  fresh.panel.ChooseExit();
  EXPECT_TRUE(fresh.dialogs.messages.empty());
}

// Without a notification area a hidden panel could never come back: Hide minimizes it,
// with no notice about the notification area, and still saves.
TEST_F(PanelHandlersTest, WithoutANotificationAreaHideMinimizesAndSaysNothing) {
  platform.panel.notificationArea = false;
  App app(platform, nullptr);
  app.Start();
  platform.panel.handlers.HideCommand();
  EXPECT_TRUE(platform.dialogs.messages.empty());
  EXPECT_EQ(platform.panel.minimizeCount, 1);
  EXPECT_TRUE(platform.panel.visible) << "the panel stays on the task bar";
  EXPECT_FALSE(app.State().ToldAboutTray);
  app.Settings().WaitForSaves();  // written off the loop's thread
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder / "settings") / "settings.conf")) << "hiding saves";
  platform.panel.handlers.ShowCommand();
  EXPECT_EQ(platform.panel.showCount, 2);
}

TEST_F(PanelHandlersTest, HelpOpensTheReadmeBesideTheProgram) {
  App app(platform, nullptr);
  app.Start();
  platform.panel.handlers.HelpCommand();
  EXPECT_EQ(platform.shell.opened, std::vector<std::string>{"/opt/tandrel/readme.txt"});
}

// Installed, the program is in .../bin and its help text in .../share/doc/tandrel; a copy
// beside the program (a build, an unpacked folder) comes first.
TEST_F(PanelHandlersTest, HelpFindsTheReadmeOfAnInstalledProgramInItsDocFolder) {
  const struct {
    bool beside;
    bool installed;
    std::string opened;
  } cases[] = {
      {false, true, "usr/share/doc/tandrel/readme.txt"},
      {true, true, "usr/bin/readme.txt"},
      {false, false, "usr/bin/readme.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened + (c.installed ? " installed" : ""));
    testing::TempFolder root;
    std::filesystem::create_directories(root / "usr/bin");
    std::filesystem::create_directories(root / "usr/share/doc/tandrel");
    if (c.beside) std::ofstream(root / "usr/bin/readme.txt") << "help";
    if (c.installed) std::ofstream(root / "usr/share/doc/tandrel/readme.txt") << "help";
    FakePlatform platform;
    platform.system.settingsFolder = root / "config/tandrel";
    platform.system.programFolder = root / "usr/bin/";
    App app(platform, nullptr);
    app.Start();
    platform.panel.handlers.HelpCommand();
    EXPECT_EQ(platform.shell.opened, std::vector<std::string>{root / c.opened});
  }
}

TEST_F(PanelHandlersTest, GreyOutSetsTheOverlaysOpacityAndRangesClamp) {
  App app(platform, nullptr);
  app.Start();
  auto& on = platform.panel.handlers;
  on.GreyOutChanged(50);
  EXPECT_EQ(app.State().Panel.OverlayOpacity, 101);
  on.GreyOutChanged(250);
  EXPECT_EQ(app.State().Panel.SpinEditGreyOut, 100);
  on.BorderChanged(0);
  EXPECT_EQ(app.State().Percentage, 1);
  EXPECT_EQ(platform.panel.shown.SpinEditGreyOut, 100);  // the window was told
}

// "Encrypted connections only": off at a first start, tied to the setting, saved, and
// shown checked at the next start.
TEST_F(PanelHandlersTest, EncryptedOnlyCheckBoxSetsTheSettingAndIsSaved) {
  {
    App app(platform, nullptr);
    app.Start();
    EXPECT_FALSE(app.State().EncryptedOnly);
    EXPECT_FALSE(platform.panel.shown.CheckBoxEncryptedOnly);
    platform.panel.handlers.EncryptedOnlyClicked(true);
    EXPECT_TRUE(app.State().EncryptedOnly);
    EXPECT_TRUE(platform.panel.shown.CheckBoxEncryptedOnly);
    platform.loop.Advance(600);  // the save after a change
    app.Settings().WaitForSaves();
  }
  FakePlatform next;
  next.system.settingsFolder = platform.system.settingsFolder;
  App app(next, nullptr);
  app.Start();
  EXPECT_TRUE(app.State().EncryptedOnly);
  EXPECT_TRUE(next.panel.shown.CheckBoxEncryptedOnly);
  next.panel.handlers.EncryptedOnlyClicked(false);
  EXPECT_FALSE(app.State().EncryptedOnly);
  EXPECT_FALSE(next.panel.shown.CheckBoxEncryptedOnly);
}

TEST_F(PanelHandlersTest, PairingCodeShowsWhileSetAndTheHintSaysWhetherTheLinkIsEncrypted) {
  core::RunState state;
  PanelPresenter presenter(state, platform.panel);
  presenter.ShowPairingCode("483 921");
  presenter.Sync();
  EXPECT_EQ(state.PairingCode, "483 921");
  EXPECT_EQ(platform.panel.shown.LabelPairingCode, "Code 483 921: connect only if the other computer shows the same code");
  EXPECT_TRUE(platform.panel.shown.LabelPairingCodeVisible);
  presenter.ClearPairingCode();
  presenter.Sync();
  EXPECT_TRUE(state.PairingCode.empty());
  EXPECT_FALSE(platform.panel.shown.LabelPairingCodeVisible);

  for (const bool encrypted : {false, true}) {
    state.LinkEncrypted = encrypted;
    presenter.ShowConnected();
    presenter.Sync();
    EXPECT_EQ(platform.panel.shown.TrayHint, encrypted ? "Quillmark Tandrel - connected"
                                                       : "Quillmark Tandrel - connected (not encrypted)");
    EXPECT_EQ(platform.panel.shown.TrayImage, 1);
  }
}

// The list shows what the client knows; the servers picked go, saved, and a server paired
// while the list was open stays.
TEST_F(PanelHandlersTest, KnownServersListRemovesThePickedServersAndSaves) {
  auto key = [](std::uint8_t first) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
  };
  const core::KnownServerKey paired{"paired.lan", key(0x90)};
  {
    App app(platform, nullptr);
    app.Start();
    platform.panel.handlers.KnownServersCommand();
    EXPECT_EQ(platform.dialogs.messages, std::vector<std::string>{NoKnownServers});
    EXPECT_TRUE(platform.dialogs.serverLists.empty());

    auto& known = app.State().KnownServerKeys;
    known = {{"10.0.0.1", key(0x10)}, {"desk\x1b[2J.lan", key(0xab)}, {"10.0.0.3", key(0x30)}};
    // Meanwhile a new server pairs, and the oldest drops out as at the bound: the positions
    // picked are those of the list as shown.
    platform.dialogs.removalScript.push_back({{0, 2, 7}, [&] {
                                                known.erase(known.begin());
                                                known.push_back(paired);
                                              }});
    platform.panel.handlers.KnownServersCommand();
    ASSERT_EQ(platform.dialogs.serverLists.size(), 1u);
    EXPECT_EQ(platform.dialogs.serverLists[0],
              (std::vector<std::string>{"10.0.0.1    key " + net::ShortFingerprint(key(0x10)),
                                        "desk\uFFFD[2J.lan    key " + net::ShortFingerprint(key(0xab)),
                                        "10.0.0.3    key " + net::ShortFingerprint(key(0x30))}));
    EXPECT_EQ(known, (std::vector<core::KnownServerKey>{{"desk\x1b[2J.lan", key(0xab)}, paired}));
    EXPECT_TRUE(app.State().SettingsChanged);

    // Cancelled: nothing changes.
    app.State().SettingsChanged = false;
    platform.panel.handlers.KnownServersCommand();
    EXPECT_EQ(known.size(), 2u);
    EXPECT_FALSE(app.State().SettingsChanged);
    app.State().SettingsChanged = true;
    app.Settings().SaveSettings();
    app.Settings().WaitForSaves();
  }
  FakePlatform next;
  next.system.settingsFolder = platform.system.settingsFolder;
  App app(next, nullptr);
  app.Start();
  EXPECT_EQ(app.State().KnownServerKeys, (std::vector<core::KnownServerKey>{{"desk\x1b[2J.lan", key(0xab)}, paired}));
}

}  // namespace
}  // namespace tandrel::app
