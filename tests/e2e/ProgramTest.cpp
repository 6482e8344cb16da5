// The program on a virtual X display: it starts with its log, hides on close, and ends
// on the Exit command (SIGTERM) with its settings saved.
#include <gtest/gtest.h>

#include "e2e/Harness.h"
#include "support/FreePort.h"

namespace tandrel::e2e {
namespace {

constexpr const char* StartLine =
    "Tandrel V1.2.5  (Make sure all your computers have version number 1.2.5 installed)";

TEST(ProgramTest, StartsHidesOnCloseAndSavesOnExit) {
  VirtualDisplay display;
  ASSERT_TRUE(display.Ready()) << "Xvfb did not start";
  ASSERT_TRUE(display.StartTray()) << "no notification area";
  TempDir folder;
  Program program(display, folder.path, {"--server", "--port", "24899"});
  ASSERT_TRUE(program.Process().Started());

  ASSERT_TRUE(program.WaitForLine(StartLine)) << program.Output();
  // The user label: the login name, "@", then the domain variable.
  EXPECT_TRUE(program.WaitForText("@e2e\n")) << program.Output();

  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] {
    panel = display.FindWindow("Tandrel");
    return panel != 0 && display.IsShown(panel);
  })) << "the control panel is not shown";

  display.RequestClose(panel);
  EXPECT_TRUE(WaitFor([&] { return !display.IsShown(panel); })) << "close did not hide it";
  // The first hide tells once where the program went; closing that box saves.
  Window notice = 0;
  ASSERT_TRUE(WaitFor([&] {
    const auto shown = display.FindShownWindows("Tandrel");
    notice = shown.empty() ? 0 : shown.front();
    return notice != 0;
  })) << "no notice about the notification area";
  const std::string settings = folder.path + "/config/tandrel/settings.conf";
  // A close sent before the box is ready is lost, so ask again until it goes.
  EXPECT_TRUE(WaitFor([&] {
    if (display.IsShown(notice)) display.RequestClose(notice);
    std::this_thread::sleep_for(200ms);
    return std::filesystem::exists(settings);
  })) << "hiding saves the settings";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(program.Process().Running()) << "closing the panel must not end the program";

  program.Process().Signal(SIGTERM);
  EXPECT_EQ(program.Process().Wait(10s), 0) << program.Output();
  const std::string saved = ReadWholeFile(settings);
  EXPECT_NE(saved.find("IsServer=dword:1\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("ConnectID=dword:"), std::string::npos) << saved;
  EXPECT_NE(saved.find("ToldAboutTray=dword:1\n"), std::string::npos) << saved;
}

// Starting it again shows the running one's panel (the way back where the desktop has no
// notification area) instead of a second program fighting over the port and settings.
TEST(ProgramTest, ASecondStartShowsTheRunningOnesPanel) {
  VirtualDisplay display;
  ASSERT_TRUE(display.Ready());
  ASSERT_TRUE(display.StartTray());
  TempDir folder;
  Program first(display, folder.path, {"--server", "--port", "24898"});
  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] {
    panel = display.FindWindow("Tandrel");
    return panel != 0 && display.IsShown(panel);
  }));
  display.RequestClose(panel);
  ASSERT_TRUE(WaitFor([&] { return !display.IsShown(panel); }));
  for (Window notice : display.FindShownWindows("Tandrel")) display.RequestClose(notice);

  // Its options go to the running one, which applies them as its controls would; the
  // port, which cannot change under way, is said not to be.
  Program second(display, folder.path, {"--allow-nonlocal", "--port", "24897"});
  EXPECT_EQ(second.Process().Wait(10s), 0);
  const std::string said = second.Output();
  EXPECT_NE(said.find("Tandrel is already running: its control panel is shown.\n"), std::string::npos) << said;
  EXPECT_NE(said.find("The options were handed to it and applied there.\n"), std::string::npos) << said;
  EXPECT_NE(said.find("--port was not applied"), std::string::npos) << said;
  EXPECT_TRUE(WaitFor([&] { return display.IsShown(panel); })) << "the running one's panel did not come back";
  EXPECT_TRUE(first.Process().Running());
  EXPECT_TRUE(first.WaitForText("--port 24897 not applied")) << first.Output();

  first.Process().Signal(SIGTERM);
  EXPECT_EQ(first.Process().Wait(10s), 0) << first.Output();
  const std::string saved = ReadWholeFile(folder.path + "/config/tandrel/settings.conf");
  EXPECT_NE(saved.find("AllowNonlocal=dword:1\n"), std::string::npos) << saved;
}

TEST(ProgramTest, WithoutADisplayItSaysSoInOneLine) {
  struct Case {
    std::string display;
    std::string says;
  };
  // Unset, and set to a display no X server answers on.
  for (const Case& c : {Case{"", "no X display"}, Case{":4711", "the X display :4711 cannot be opened"}}) {
    TempDir folder;
    const std::string output = folder.path + "/output.txt";
    Child child({TANDREL_BINARY}, {"DISPLAY=" + c.display}, output);
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(10s), 1) << c.display;
    const std::string text = ReadWholeFile(output);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

// Logout (the X server goes away) and a hang-up end the program as Exit does: its
// settings are saved and its peer hears a goodbye, so the client sees the server leave at
// once and says the server ended the connection, rather than waiting for a loss.
TEST(ProgramTest, LosingTheDisplayOrAHangUpEndsLikeExit) {
  for (const bool hangUp : {true, false}) {
    SCOPED_TRACE(hangUp ? "SIGHUP" : "display lost");
    VirtualDisplay serverDisplay;
    VirtualDisplay clientDisplay;
    ASSERT_TRUE(serverDisplay.Ready() && clientDisplay.Ready());
    TempDir serverFolder;
    TempDir clientFolder;
    // A server that knows its client and whose settings file is incomplete: the next
    // save, at the end of the run, writes it out whole.
    SeedSettings(serverFolder.path, 1001, {2002});
    SeedSettings(clientFolder.path, 2002);
    const std::string port = std::to_string(testing::FreePort());
    Program server(serverDisplay, serverFolder.path, {"--server", "--allow-nonlocal", "--port", port});
    ASSERT_TRUE(server.WaitForLine("Accepting connections")) << server.Output();
    Program client(clientDisplay, clientFolder.path, {"--client", "127.0.0.1", "--auto-connect", "--port", port});
    ASSERT_TRUE(server.WaitForText("UDP Connection accepted from: ")) << server.Output();
    ASSERT_TRUE(client.WaitForText("Handshake with: ")) << client.Output();

    if (hangUp) {
      server.Process().Signal(SIGHUP);
    } else {
      serverDisplay.Kill();
    }
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.WaitForLine("Disconnected", 10s)) << client.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 2500ms) << "no goodbye: the loss was noticed by the silence";
    const int status = server.Process().Wait(10s);
    if (hangUp) {
      EXPECT_EQ(status, 0) << server.Output();
    }
    EXPECT_FALSE(server.Process().Running());
    const std::string saved = ReadWholeFile(serverFolder.path + "/config/tandrel/settings.conf");
    EXPECT_NE(saved.find("IsServer=dword:1\n"), std::string::npos) << saved << server.Output();
    EXPECT_TRUE(client.WaitForLine("The server ended the connection", 2s)) << "a parting is not a loss\n" << client.Output();
  }
}

// On a desktop with no program to open text files with, the Help image shows the help
// text in a window of the program's own.
TEST(ProgramTest, HelpWithNoOpenerShowsTheTextInAWindow) {
  VirtualDisplay display;
  ASSERT_TRUE(display.Ready());
  TempDir folder;
  // Nothing to launch: no search path, no browser named.
  Program program(display, folder.path, {"--server", "--port", std::to_string(testing::FreePort())}, "e2e",
                  {"PATH=" + folder.path, "BROWSER=", "DEFAULT_BROWSER="});
  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] {
    panel = display.FindWindow("Tandrel");
    return panel != 0 && display.IsShown(panel);
  }));
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display.X(), panel, &attributes), 0);
  // The help image: third from the right in the banner, 48 pixels with 12 between.
  EXPECT_TRUE(WaitFor([&] {
    ClickAt(display, panel, attributes.width - 156, 36);
    return WaitFor([&] { return !display.FindShownWindows("Tandrel Help").empty(); }, 1s);
  })) << program.Output();
}

}  // namespace
}  // namespace tandrel::e2e
