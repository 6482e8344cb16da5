// The input backend chosen at start from the session's variables, this build and the
// desktop's portals, and what a start says of it: a log line always, and a message box
// where no backend can share input.
#include "app/SessionCheck.h"

#include <gtest/gtest.h>

#include <map>

#include "app/App.h"
#include "platform/fake/FakePlatform.h"
#include "support/TempFolder.h"

namespace tandrel::app {
namespace {

// Checks which input backend a start picks and how it reports the choice. Environment variables
// pass through a lookup callable into SessionFacts, ChooseInputBackend turns those facts into a
// BackendChoice of backend, log line and notice, and App is handed that choice before Start. The
// tests follow that path: session type, the choice with its wording, the reading of variables,
// then a start on a fake platform. The variables come from in-memory maps, so the result does not
// depend on the desktop the tests run under.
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
  // An explicit x11 or wayland, in either letter case for the latter, settles the answer. With tty
  // or no type, WAYLAND_DISPLAY decides: tty with wayland-0 gives true, tty alone gives false.
  for (const auto& c : cases) {
    // An absent variable reads as an empty string, so the code under test sees unset and empty
    // alike.
    const auto variable = [&](const std::string& name) {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? std::string() : found->second;
    };
    EXPECT_EQ(IsWaylandSession(variable), c.wayland)
        << ::testing::PrintToString(c.environment);
  }
}

// Walks ChooseInputBackend through its outcomes and compares the log line word for word, so a
// change of wording there must be made here too. Where several things are lacking, the order of
// the checks shows in the reason given: with both portal versions 0 the line names input capture,
// not the remote desktop portal.
TEST(SessionCheckTest, TheBackendFollowsTheSessionTheBuildAndThePortalsAndSaysWhy) {
  // The refusal lines share this start and the ending below; a case supplies just the reason
  // between them.
  const std::string noShare = "This desktop cannot share input under Wayland (";
  const std::string logIn = "): log in to an X11 session";
  const struct {
    const char* name;
    // Filled by position: session type, Wayland display, X display, desktop name, whether the
    // Wayland backend is built, input capture version, remote desktop version. The last two are
    // both numbers, so swapping them would compile. Input capture needs at least 1 and remote
    // desktop 2: versions 1 and 1 are refused because that portal cannot hand out devices.
    SessionFacts facts;
    InputBackend backend;
    std::string logLine;
  } cases[] = {
      {"X11 session",
       {"x11", "", ":0", "XFCE", true, 1, 2},
       InputBackend::X11,
       "Input backend: X11 (X11 session, display :0)"},
      // A nested compositor's WAYLAND_DISPLAY in an X11 session changes nothing, whatever
      // portals the session bus has.
      {"X11 session with a stray Wayland display",
       {"x11", "wayland-1", ":0", "KDE", true, 1, 2},
       InputBackend::X11,
       "Input backend: X11 (X11 session, display :0)"},
      {"GNOME on Wayland with both portals",
       {"wayland", "wayland-0", ":0", "GNOME", true, 1, 2},
       InputBackend::Wayland,
       "Input backend: Wayland through the desktop's portals (GNOME, input capture 1, remote desktop 2)"},
      {"the desktop named last in a list of names",
       {"wayland", "wayland-0", "", "ubuntu:GNOME", true, 1, 2},
       InputBackend::Wayland,
       "Input backend: Wayland through the desktop's portals (GNOME, input capture 1, remote desktop 2)"},
      {"no session type, a Wayland display",
       {"", "wayland-0", "", "KDE", true, 1, 2},
       InputBackend::Wayland,
       "Input backend: Wayland through the desktop's portals (KDE, input capture 1, remote desktop 2)"},
      {"no input capture",
       {"wayland", "wayland-0", ":0", "GNOME", true, 0, 1},
       InputBackend::None,
       noShare + "GNOME has no input capture" + logIn},
      {"no remote desktop portal",
       {"wayland", "wayland-0", ":0", "KDE", true, 1, 0},
       InputBackend::None,
       noShare + "KDE has no remote desktop portal" + logIn},
      {"a remote desktop portal without input devices",
       {"wayland", "wayland-0", ":0", "GNOME", true, 1, 1},
       InputBackend::None,
       noShare + "GNOME's remote desktop portal cannot hand out input devices" + logIn},
      {"no desktop name",
       {"wayland", "wayland-0", ":0", "", true, 0, 0},
       InputBackend::None,
       noShare + "the desktop has no input capture" + logIn},
      // The build is said first: its portals cannot help it.
      {"a build without the Wayland backend",
       {"wayland", "wayland-0", ":0", "GNOME", false, 1, 2},
       InputBackend::None,
       noShare + "this build of Tandrel has no Wayland backend" + logIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BackendChoice choice = ChooseInputBackend(c.facts);
    EXPECT_EQ(choice.backend, c.backend);
    EXPECT_EQ(choice.logLine, c.logLine);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // notice opens with the log line, a full stop and a blank line.
    if (c.backend == InputBackend::None) {
      // The box says the same, then what still works on the compatibility X server.
      EXPECT_EQ(choice.notice.rfind(c.logLine + ".\n\n", 0), 0u) << choice.notice;
      EXPECT_NE(choice.notice.find("Works: the control panel, connecting, the settings."),
                std::string::npos);
    } else {
      // An empty notice is what tells the caller to show no box.
      EXPECT_EQ(choice.notice, "");
    }
  }
}

// SessionFactsFrom asks for variables by name and stores them unchanged. Each one has a different
// value here, so two fields filled from each other's variable would show.
TEST(SessionCheckTest, TheSessionsVariablesAreReadAsFacts) {
  const std::map<std::string, std::string> environment = {
      {"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"},
      {"DISPLAY", ":1"}, {"XDG_CURRENT_DESKTOP", "KDE"}};
  SessionFacts facts = SessionFactsFrom([&](const std::string& name) {
    const auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  });
  EXPECT_EQ(facts.sessionType, "wayland");
  EXPECT_EQ(facts.waylandDisplay, "wayland-0");
  EXPECT_EQ(facts.display, ":1");
  EXPECT_EQ(facts.currentDesktop, "KDE");
  // These three facts do not come from the four variables, so they are set by hand before the
  // choice is made. With 1 and 2 the KDE session gets the Wayland backend.
  facts.waylandBuilt = true;
  facts.inputCaptureVersion = 1;
  facts.remoteDesktopVersion = 2;
  EXPECT_EQ(ChooseInputBackend(facts).backend, InputBackend::Wayland);
}

// Runs a whole start for two sets of facts and checks the log, the dialogs and the rest of the app
// afterwards.
TEST(SessionCheckTest, AStartSaysItsBackendOnceInTheLogAndABoxOnlyWhereNoneCanShareInput) {
  SessionFacts x11;
  x11.sessionType = "x11";
  // Names a Wayland session and a desktop but leaves the build flag and portal versions at their
  // defaults.
  SessionFacts unserved;
  unserved.sessionType = "wayland";
  unserved.currentDesktop = "GNOME";
  for (const SessionFacts& facts : {x11, unserved}) {
    const BackendChoice choice = ChooseInputBackend(facts);
    SCOPED_TRACE(choice.logLine);
    // Locals are destroyed in reverse order, so the app goes first, then the platform it was built
    // on, and the folder last.
    tandrel::testing::TempFolder folder;
    platform::fake::FakePlatform platform;
    platform.system.settingsFolder = folder / "tandrel";
    App app(platform, nullptr);
    // Must come before Start, which is where the choice is logged and the box shown.
    app.SetInputBackendChoice(choice);
    app.Start();
    int lines = 0;
    // Adds one for each line equal to the whole log line, so both a missing report and a repeated
    // one fail the check below.
    for (const std::string& line : app.GetLog().Lines()) lines += line == choice.logLine;
    EXPECT_EQ(lines, 1);
    // Compares the full list of messages, so an unrelated extra box fails as well as a missing or
    // unexpected notice.
    EXPECT_EQ(platform.dialogs.messages, choice.backend == InputBackend::None
                                             ? std::vector<std::string>{choice.notice}
                                             : std::vector<std::string>{});
    // Nothing else changes: the panel shows and the client role is set up as ever.
    EXPECT_TRUE(platform.panel.visible);
    EXPECT_NE(app.GetTransport().ClientHost(), nullptr);
  }
}

}  // namespace
}  // namespace tandrel::app
