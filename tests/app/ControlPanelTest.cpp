// Option changes between two connected computers, and the panel's own handlers: the
// echo rule, the side exchange, check marks that move without running their action,
// sends only on real changes, and the one-time tray notice.
#include "app/ControlPanel.h"

#include <gtest/gtest.h>

#include <random>

#include "net/Admission.h"
#include "platform/fake/FakePlatform.h"
#include "support/Computer.h"
#include "support/FreePort.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"
#include "wire/ControlRecord.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using platform::fake::DialogAnswer;
using platform::fake::FakePlatform;
using testing::Computer;

// A server and a client, admitted and connected, counting the control records each
// receives.
class LinkedPair : public ::testing::Test {
 protected:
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
    client->Run([this] { client->App().GetConnection().ActionConnectExecute(); });
    ASSERT_TRUE(server->WaitFor([](App& app) { return app.State().HandshakeDone; }));
    ASSERT_TRUE(client->WaitFor([](App& app) { return app.State().HandshakeDone; }));
  }

  // Lets the network settle, then reports what each side received.
  void Settle() { std::this_thread::sleep_for(300ms); }

  testing::TempFolder folder;
  std::uint16_t port = testing::FreePort();
  std::unique_ptr<Computer> server;
  std::unique_ptr<Computer> client;
  std::atomic<int> atServer{0};
  std::atomic<int> atClient{0};
};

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
    EXPECT_TRUE(server->App().State().SettingsChanged);
  });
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
  void Dial() {
    ASSERT_TRUE(raw.transport.OpenClientHost());
    ASSERT_NE(testing::Dial(raw.transport, port), nullptr);
    ASSERT_TRUE(testing::PumpUntil({&raw.transport}, [&] { return raw.transport.CurrentPeer != nullptr; }));
  }

  testing::TempFolder folder;
  std::uint16_t port = testing::FreePort();
  Computer server{folder / "server", ServerOptions(port)};
  testing::TransportNode raw{false};
};

// A peer that never completes the handshake gets nothing acted on.
TEST_F(UntrustedPeerTest, RecordsBeforeTheHandshakeAndShortHandshakesChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Dial());
  const auto before = server.Run([&] { return server.App().State().Panel; });

  const auto control = [](std::int32_t command, std::int32_t value, std::uint8_t flag) {
    return wire::Encode(wire::ControlRecord{command, value, flag, 0, 0, 0});
  };
  for (std::int32_t command = 1; command <= 13; ++command)
    raw.transport.SendReliable(net::ChannelControl, control(command, 33, 0));
  for (std::uint8_t channel : {1, 2, 3, 4, 5})
    raw.transport.SendReliable(channel, std::vector<std::uint8_t>(16, 0xAB));
  wire::HandshakeRecord request;
  request.Kind = wire::HandshakeRequest;
  const auto full = wire::Encode(request);
  raw.transport.SendReliable(net::ChannelHandshake, std::span(full).first(271));  // one byte short
  raw.transport.SendReliable(net::ChannelHandshake, std::vector<std::uint8_t>{1, 0, 0, 0});
  testing::PumpUntil({&raw.transport}, [] { return false; }, 500ms);

  server.Run([&] {
    const auto& state = server.App().State();
    EXPECT_EQ(state.Panel, before);
    EXPECT_EQ(state.Percentage, 80);
    EXPECT_FALSE(state.HandshakeDone);
    EXPECT_TRUE(server.Platform().dialogs.questions.empty());
    EXPECT_EQ(server.App().GetTransport().LeftPeer, nullptr);
    EXPECT_EQ(server.App().GetTransport().RightPeer, nullptr);
    const auto& counts = server.App().GetTransport().Counts();
    EXPECT_EQ(counts.received, 20u);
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

TEST_F(PanelHandlersTest, HelpOpensTheReadmeBesideTheProgram) {
  App app(platform, nullptr);
  app.Start();
  platform.panel.handlers.HelpCommand();
  EXPECT_EQ(platform.shell.opened, std::vector<std::string>{"/opt/tandrel/readme.txt"});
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

}  // namespace
}  // namespace tandrel::app
