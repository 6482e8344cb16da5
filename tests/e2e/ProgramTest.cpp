// The program on a virtual X display: it starts with its log, hides on close, and ends
// on the Exit command (SIGTERM) with its settings saved.
#include <gtest/gtest.h>

#include "e2e/Harness.h"

namespace tandrel::e2e {
namespace {

constexpr const char* StartLine =
    "Tandrel V1.2.5  (Make sure all your computers have version number 1.2.5 installed)";

TEST(ProgramTest, StartsHidesOnCloseAndSavesOnExit) {
  VirtualDisplay display;
  ASSERT_TRUE(display.Ready()) << "Xvfb did not start";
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

  Program second(display, folder.path, {});
  EXPECT_EQ(second.Process().Wait(10s), 0);
  EXPECT_NE(second.Output().find("Tandrel is already running: its control panel is shown.\n"), std::string::npos)
      << second.Output();
  EXPECT_TRUE(WaitFor([&] { return display.IsShown(panel); })) << "the running one's panel did not come back";
  EXPECT_TRUE(first.Process().Running());
}

TEST(ProgramTest, WithoutADisplayItSaysSoInOneLine) {
  TempDir folder;
  const std::string output = folder.path + "/output.txt";
  Child child({TANDREL_BINARY}, {"DISPLAY="}, output);
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(10s), 1);
  const std::string text = ReadWholeFile(output);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("no X display"), std::string::npos) << text;
}

}  // namespace
}  // namespace tandrel::e2e
