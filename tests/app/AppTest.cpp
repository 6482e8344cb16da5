// One computer on the fake platform: start-up, the loop's timers, hiding, Exit, the
// command line stored like a change in the control panel, and a second start's options.
#include "app/App.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/fake/FakePlatform.h"
#include "support/FreePort.h"
#include "support/Loopback.h"
#include "support/TempFolder.h"

namespace tandrel::app {
namespace {

using platform::fake::FakePlatform;

using testing::ReadFile;

class AppTest : public ::testing::Test {
 protected:
  AppTest() { platform.system.settingsFolder = folder / "tandrel"; }

  std::string SettingsText() { return ReadFile(folder / "tandrel/settings.conf"); }

  testing::TempFolder folder;
  FakePlatform platform;
};

TEST_F(AppTest, StartShowsThePanelWithTheStartLineAndTheUserLabel) {
  std::ostringstream echo;
  App app(platform, &echo);
  app.Start();

  const std::deque<std::string> expected{core::StartLine, "alice@desk"};
  EXPECT_EQ(app.GetLog().Lines(), expected);
  EXPECT_EQ(platform.panel.log, expected);
  EXPECT_EQ(echo.str(), std::string(core::StartLine) + "\nalice@desk\n");
  EXPECT_TRUE(platform.panel.visible);
  EXPECT_EQ(app.State().OutgoingHandshake.Label(), "alice@desk");
  EXPECT_EQ(app.State().Panel.TrayHint, "Quillmark Tandrel - not connected");
  EXPECT_TRUE(app.State().NetworkReady);
  EXPECT_TRUE(platform.dialogs.messages.empty());

  EXPECT_EQ(app.KeepAliveTimer().Interval(), 40);
  EXPECT_TRUE(app.KeepAliveTimer().Enabled());
  EXPECT_EQ(app.IdleTimer().Interval(), 10);
  EXPECT_FALSE(app.IdleTimer().Enabled());  // it runs only while the overlay is up
  EXPECT_EQ(app.ConnectTimer().Interval(), 3000);
  // Enabled for a client at creation, then switched off by the first tick at start,
  // as automatic connection is off at a first start.
  EXPECT_FALSE(app.ConnectTimer().Enabled());
}

TEST_F(AppTest, UserLabelIsCutTo255Bytes) {
  platform.system.loginName = std::string(200, 'u');
  platform.system.userDomain = std::string(100, 'd');
  App app(platform, nullptr);
  app.Start();
  EXPECT_EQ(app.State().UserLabel.size(), 255u);
  EXPECT_EQ(app.State().OutgoingHandshake.Label(), app.State().UserLabel);
  EXPECT_EQ(app.GetLog().Lines().back(), app.State().UserLabel);
}

TEST_F(AppTest, CloseHidesAndSavesWhileTheProgramRunsOn) {
  App app(platform, nullptr);
  app.Start();
  platform.panel.RequestClose();
  EXPECT_FALSE(platform.panel.visible);
  EXPECT_FALSE(platform.loop.terminated);
  EXPECT_FALSE(app.State().SettingsChanged);
  app.Settings().WaitForSaves();  // written off the loop's thread
  EXPECT_NE(SettingsText().find("ConnectID=dword:"), std::string::npos);
  // The loop keeps running behind the hidden panel.
  EXPECT_TRUE(app.KeepAliveTimer().Enabled());
}

TEST_F(AppTest, ExitAndTheTerminateRequestEndTheRunWithTheSettingsSaved) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "Exit command");
    FakePlatform local;
    local.system.settingsFolder = folder / (bySignal ? "signal" : "exit");
    {
      CommandLine options;
      options.server = true;
      App app(local, nullptr, options);
      app.Start();
      if (bySignal)
        local.terminateRequest();
      else
        local.panel.ChooseExit();
      EXPECT_TRUE(app.State().ExitRequested);
      EXPECT_FALSE(local.panel.visible);
      EXPECT_TRUE(local.loop.terminated);
      EXPECT_TRUE(local.dialogs.messages.empty());  // no notice on Exit
      app.FormDestroy();
      // Only Exit may close the panel now; a close request changes nothing.
      local.panel.RequestClose();
      EXPECT_EQ(local.panel.hideCount, 1);
    }
    const std::string saved = ReadFile(local.system.settingsFolder + "/settings.conf");
    EXPECT_NE(saved.find("IsServer=dword:1\n"), std::string::npos) << saved;
  }
}

TEST_F(AppTest, CommandLineIsStoredLikeAChangeInThePanel) {
  {
    CommandLine options;
    options.clientAddress = "127.0.0.77";
    options.onLeft = true;
    options.autoConnect = true;
    options.allowNonlocal = true;
    options.port = 24999;
    App app(platform, nullptr, options);
    app.Start();
    const core::RunState& state = app.State();
    EXPECT_FALSE(state.IsServer);
    EXPECT_EQ(state.Connectto, "127.0.0.77");
    EXPECT_EQ(state.Panel.EditServerIP, "127.0.0.77");
    EXPECT_TRUE(state.OnLeft);
    EXPECT_FALSE(state.OnRight);
    EXPECT_TRUE(state.AutoConnect);
    EXPECT_TRUE(state.Panel.CheckBoxAuto);
    EXPECT_TRUE(state.Panel.CheckBoxNonLocal);
    EXPECT_EQ(state.Port, 24999);
    platform.panel.RequestClose();
  }
  const std::string saved = SettingsText();
  for (const char* line : {"Connectto=sz:127.0.0.77\n", "OnLeft=dword:1\n", "OnRight=dword:0\n",
                           "AutoConnect=dword:1\n", "AllowNonlocal=dword:1\n"})
    EXPECT_NE(saved.find(line), std::string::npos) << line;
  EXPECT_EQ(saved.find("24999"), std::string::npos);  // the port is for this run only

  // The next start reads them back without any option.
  FakePlatform again;
  again.system.settingsFolder = platform.system.settingsFolder;
  App app(again, nullptr);
  app.Start();
  EXPECT_EQ(app.State().Connectto, "127.0.0.77");
  EXPECT_TRUE(app.State().AutoConnect);
  EXPECT_EQ(app.State().Port, core::DefaultPort);
}

TEST_F(AppTest, SecondStartAppliesItsOptionsAsIfTheControlsWereUsedNow) {
  CommandLine options;
  options.server = true;
  options.port = 0;  // any free port
  App app(platform, nullptr, options);
  app.Start();
  platform.panel.RequestClose();
  ASSERT_NE(app.GetTransport().ServerHost(), nullptr);
  ASSERT_FALSE(platform.panel.visible);
  ASSERT_TRUE(static_cast<bool>(platform.secondStart));
  const core::RunState& state = app.State();

  platform.secondStart({"--client", "127.0.0.9", "--left", "--auto-connect", "--port", "24999"});
  // The role set-up ran: the server is gone, a client waits to connect.
  EXPECT_EQ(app.GetTransport().ServerHost(), nullptr);
  EXPECT_NE(app.GetTransport().ClientHost(), nullptr);
  EXPECT_FALSE(state.IsServer);
  EXPECT_EQ(state.Connectto, "127.0.0.9");
  EXPECT_TRUE(state.ClientLeft && state.OnLeft);
  EXPECT_FALSE(state.ClientRight || state.OnRight);
  EXPECT_TRUE(state.AutoConnect);
  EXPECT_TRUE(app.ConnectTimer().Enabled());
  EXPECT_EQ(state.Port, 0);
  EXPECT_TRUE(app.GetLog().Contains("--port 24999 not applied: the port cannot change while Tandrel runs"));
  EXPECT_TRUE(platform.panel.visible);
  EXPECT_TRUE(platform.panel.shown.RadioButtonClient);
  EXPECT_TRUE(platform.panel.shown.RadioButtonLeft);
  EXPECT_FALSE(platform.panel.shown.RadioButtonRight);
  EXPECT_EQ(platform.panel.shown.EditServerIP, "127.0.0.9");
  EXPECT_TRUE(platform.panel.shown.CheckBoxAuto);

  platform.secondStart({"--server", "--right", "--allow-nonlocal"});
  EXPECT_NE(app.GetTransport().ServerHost(), nullptr);
  EXPECT_EQ(app.GetTransport().ClientHost(), nullptr);
  EXPECT_TRUE(state.IsServer && state.OnRight);
  EXPECT_TRUE(platform.panel.shown.RadioButtonServer);
  EXPECT_TRUE(platform.panel.shown.CheckBoxNonLocal);

  // Options the running one cannot read change nothing; the panel is shown all the same.
  platform.panel.RequestClose();
  platform.secondStart({"--client", "--left"});
  EXPECT_TRUE(state.IsServer && state.OnRight);
  EXPECT_TRUE(app.GetLog().Contains(
      "Options of a second start not applied: --client needs the server's address, not '--left'"));
  EXPECT_TRUE(platform.panel.visible);

  app.Settings().WaitForSaves();  // written off the loop's thread
  const std::string saved = SettingsText();
  for (const char* line : {"IsServer=dword:1\n", "OnRight=dword:1\n", "AllowNonlocal=dword:1\n",
                           "AutoConnect=dword:1\n", "Connectto=sz:127.0.0.9\n"})
    EXPECT_NE(saved.find(line), std::string::npos) << line;
}

// --hidden (the autostart entry's start) leaves the panel closed behind the icon, where
// there is one; a client with Auto Connect dials its server all the same.
TEST_F(AppTest, HiddenStartLeavesThePanelClosedOnlyWhereTheIconCanBringItBack) {
  for (const bool notificationArea : {true, false}) {
    SCOPED_TRACE(notificationArea ? "with a notification area" : "without one");
    FakePlatform platform;
    platform.system.settingsFolder = folder / (notificationArea ? "a" : "b");
    platform.panel.notificationArea = notificationArea;
    CommandLine options = ParseCommandLine({"--hidden", "--client", "127.0.0.1", "--auto-connect",
                                            "--port", std::to_string(testing::FreePort())})
                              .options;
    App app(platform, nullptr, options);
    app.Start();
    EXPECT_EQ(platform.panel.visible, !notificationArea);
    EXPECT_EQ(platform.panel.showCount, notificationArea ? 0 : 1);
    EXPECT_EQ(platform.panel.shown.ButtonConnectCaption, "Abort connecting");
    EXPECT_TRUE(platform.dialogs.messages.empty());

    // A second start with --hidden leaves it as it is; the icon shows the panel.
    platform.secondStart({"--hidden"});
    EXPECT_EQ(platform.panel.visible, !notificationArea);
    platform.panel.handlers.ShowCommand();
    EXPECT_TRUE(platform.panel.visible);
  }
}

TEST_F(AppTest, AnArrivingPacketIsServicedThroughTheSocketWatchWithoutATimer) {
  CommandLine options;
  options.server = true;
  App app(platform, nullptr, options);
  app.Start();
  ASSERT_TRUE(app.GetTransport().OpenServerHost(0));
  const std::uint16_t port = testing::BoundPort(app.GetTransport().ServerHost());

  testing::TransportNode peer(false);
  ASSERT_TRUE(peer.transport.OpenClientHost());
  ASSERT_NE(testing::Dial(peer.transport, port), nullptr);
  // Only the socket watch runs here: no timer fires, the clock stands still.
  const std::uint64_t before = platform.loop.TickCount();
  for (int i = 0; i < 200 && app.GetTransport().CurrentPeer == nullptr; ++i) {
    peer.transport.ServiceNetwork(1);
    platform.loop.PollSockets(5);
  }
  EXPECT_NE(app.GetTransport().CurrentPeer, nullptr);
  EXPECT_TRUE(app.GetLog().Contains("Connection requested from: 127.0.0.1"));
  EXPECT_EQ(platform.loop.TickCount(), before);
  // With a peer, the edge is watched through the pointer's moves; no timer polls it.
  EXPECT_TRUE(static_cast<bool>(platform.input.pointerWatch));
  EXPECT_FALSE(app.IdleTimer().Enabled());
  enet_peer_disconnect(peer.transport.ServerPeer, 0);
  for (int i = 0; i < 200 && app.GetTransport().CurrentPeer != nullptr; ++i) {
    peer.transport.ServiceNetwork(1);
    platform.loop.PollSockets(5);
  }
  EXPECT_TRUE(app.GetLog().Contains("Disconnected right client"));
  EXPECT_FALSE(static_cast<bool>(platform.input.pointerWatch));
}

}  // namespace
}  // namespace tandrel::app
