// Wayland sessions: told apart from X11 ones by their variables, and said once at start,
// in the log and in a message box.
#include "app/SessionCheck.h"

#include <gtest/gtest.h>

#include <map>

#include "app/App.h"
#include "platform/fake/FakePlatform.h"
#include "support/TempFolder.h"

namespace tandrel::app {
namespace {

TEST(SessionCheckTest, TheSessionTypeDecidesAndAWaylandDisplayStandsInForIt) {
  const struct {
    std::map<std::string, std::string> environment;
    bool wayland;
  } cases[] = {
      {{}, false},
      {{{"XDG_SESSION_TYPE", "x11"}}, false},
      {{{"XDG_SESSION_TYPE", "wayland"}}, true},
      {{{"XDG_SESSION_TYPE", "Wayland"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      // A nested compositor inside an X11 session leaves the session an X11 one.
      {{{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-1"}}, false},
      {{{"XDG_SESSION_TYPE", "tty"}}, false},
  };
  for (const auto& c : cases) {
    const auto variable = [&](const std::string& name) {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? std::string() : found->second;
    };
    EXPECT_EQ(IsWaylandSession(variable), c.wayland)
        << ::testing::PrintToString(c.environment);
  }
}

TEST(SessionCheckTest, AWaylandStartSaysSoOnceInTheLogAndOnceInABoxAndAnX11StartSaysNothing) {
  for (const bool wayland : {true, false}) {
    SCOPED_TRACE(wayland ? "wayland" : "x11");
    tandrel::testing::TempFolder folder;
    platform::fake::FakePlatform platform;
    platform.system.settingsFolder = folder / "tandrel";
    platform.system.environment["XDG_SESSION_TYPE"] = wayland ? "wayland" : "x11";
    App app(platform, nullptr);
    app.Start();
    int lines = 0;
    for (const std::string& line : app.GetLog().Lines()) lines += line == WaylandLogLine;
    EXPECT_EQ(lines, wayland ? 1 : 0);
    EXPECT_EQ(platform.dialogs.messages,
              wayland ? std::vector<std::string>{WaylandNotice} : std::vector<std::string>{});
    // Nothing else changes: the panel shows and the client role is set up as ever.
    EXPECT_TRUE(platform.panel.visible);
    EXPECT_NE(app.GetTransport().ClientHost(), nullptr);
  }
}

}  // namespace
}  // namespace tandrel::app
