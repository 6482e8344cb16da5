// "Start at Login" in the icon menu: the user's autostart entry written, read back as
// checked at the next start, removed; entries a desktop switched off; the Exec line for
// program paths with reserved characters; a folder that cannot be written.
#include "app/Autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/App.h"
#include "platform/fake/FakePlatform.h"
#include "support/TempFolder.h"

namespace tandrel::app {
namespace {

using platform::fake::FakePlatform;

using testing::ReadFile;

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() {
    platform.system.settingsFolder = folder / "config/tandrel";
    platform.system.programFolder = folder / "my programs/bin/";
  }
  std::string EntryPath() { return folder / "config/autostart/tandrel.desktop"; }

  testing::TempFolder folder;
  FakePlatform platform;
};

TEST_F(AutostartTest, TheMenuItemWritesTheEntryAStartReadsItBackAndUntickingRemovesIt) {
  {
    App app(platform, nullptr);
    app.Start();
    EXPECT_FALSE(platform.panel.shown.ActionStartAtLogin.Checked);
    EXPECT_EQ(platform.panel.shown.ActionStartAtLogin.Caption, "Start at Login");

    platform.panel.handlers.StartAtLoginToggled(true);
    EXPECT_TRUE(platform.panel.shown.ActionStartAtLogin.Checked);
    const std::string entry = ReadFile(EntryPath());
    // The running program's own path, quoted for its space, started behind the icon.
    const std::string program = folder / "my programs/bin/tandrel";
    EXPECT_NE(entry.find("\nExec=\"" + program + "\" --hidden\n"), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
    EXPECT_FALSE(std::filesystem::exists(EntryPath() + ".part"));
    app.ActionExitExecute();
  }
  {
    FakePlatform second;
    second.system = platform.system;
    App app(second, nullptr);
    app.Start();
    EXPECT_TRUE(second.panel.shown.ActionStartAtLogin.Checked);
    second.panel.handlers.StartAtLoginToggled(false);
    EXPECT_FALSE(second.panel.shown.ActionStartAtLogin.Checked);
    EXPECT_FALSE(std::filesystem::exists(EntryPath()));
    // Unticking with no entry there is no error.
    second.panel.handlers.StartAtLoginToggled(false);
    EXPECT_TRUE(second.dialogs.messages.empty());
  }
}

TEST_F(AutostartTest, AnEntryTheDesktopSwitchedOffShowsUnchecked) {
  const struct {
    std::string extraLine;
    bool checked;
  } cases[] = {
      {"", true},
      {"Hidden=true\n", false},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"Hidden = true\n", false},
      {"Hidden=false\n", true},
  };
  const Autostart autostart(folder / "config", "/usr/bin/tandrel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extraLine);
    std::filesystem::create_directories(folder / "config/autostart");
    std::string text = Autostart::EntryText("/usr/bin/tandrel");
    // A later line of the same key wins, as desktops read it.
    std::ofstream(EntryPath()) << text << c.extraLine;
    EXPECT_EQ(autostart.Enabled(), c.checked);
  }
  std::filesystem::remove(EntryPath());
  EXPECT_FALSE(autostart.Enabled());
}

TEST_F(AutostartTest, AFolderThatCannotBeMadeIsSaidAndLeavesTheItemUnchecked) {
  std::filesystem::create_directories(folder / "config");
  std::ofstream(folder / "config/autostart") << "a file where the folder belongs";
  App app(platform, nullptr);
  app.Start();
  platform.panel.handlers.StartAtLoginToggled(true);
  EXPECT_FALSE(platform.panel.shown.ActionStartAtLogin.Checked);
  ASSERT_EQ(platform.dialogs.messages.size(), 1u);
  EXPECT_TRUE(platform.dialogs.messages[0].starts_with("Start at Login could not be changed: "))
      << platform.dialogs.messages[0];
}

TEST(AutostartExecTest, ReservedCharactersAreQuotedAndEscaped) {
  const struct {
    std::string program;
    std::string exec;
  } cases[] = {
      {"/usr/bin/tandrel", "/usr/bin/tandrel"},
      {"/home/a b/tandrel", "\"/home/a b/tandrel\""},
      {"/home/a$b/tandrel", "\"/home/a\\\\$b/tandrel\""},
      {"/home/a\"b/tandrel", "\"/home/a\\\\\"b/tandrel\""},
      {"/home/a\\b/tandrel", "\"/home/a\\\\\\\\b/tandrel\""},
      {"/home/100%/tandrel", "\"/home/100%%/tandrel\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Autostart::ExecCommand(c.program), c.exec) << c.program;
}

// The desktop's own validator reads the entry as the desktop will, for a path that needs
// every kind of escape.
TEST(AutostartExecTest, TheEntryPassesTheDesktopEntryValidator) {
  testing::TempFolder folder;
  const Autostart autostart(folder.Path().string(), "/home/a b$c\"d\\e%f/tandrel");
  std::string error;
  ASSERT_TRUE(autostart.Enable(error)) << error;
  const std::string command = "desktop-file-validate '" + autostart.EntryPath() + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output << "\n" << ReadFile(autostart.EntryPath());
  } else {
    FAIL() << "desktop-file-validate could not be run";
  }
  EXPECT_EQ(output.find("error"), std::string::npos) << output;
}

}  // namespace
}  // namespace tandrel::app
