// The control panel in each role on a virtual display: it is shown, large enough to read,
// and actually painted. The screenshots are kept in $TANDREL_SCREENSHOTS when it is set,
// so a person can look at them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/Harness.h"

namespace tandrel::e2e {
namespace {

std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

// The screen's brightness spread, 0 for a single colour; -1 when it cannot be measured.
double Spread(const std::string& png) {
  const std::string text =
      CommandOutput("convert '" + png +
                    "' -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null");
  return text.empty() ? -1.0 : std::atof(text.c_str());
}

bool Screenshot(const VirtualDisplay& display, const std::string& png) {
  const std::string command =
      "import -display " + display.Name() + " -window root '" + png + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(png);
}

// Starts the program in a role, waits for its panel and checks it on the screen.
void CheckPanel(const std::string& role, std::vector<std::string> arguments) {
  VirtualDisplay display;
  ASSERT_TRUE(display.Ready()) << "Xvfb did not start";
  TempDir folder;
  arguments.insert(arguments.end(), {"--port", std::to_string(30000 + getpid() % 20000)});
  Program program(display, folder.path, arguments);
  ASSERT_TRUE(program.Process().Started());

  Window panel = 0;
  ASSERT_TRUE(WaitFor([&] {
    panel = display.FindWindow("Tandrel");
    return panel != 0 && display.IsShown(panel);
  })) << "the control panel is not shown\n"
      << program.Output();

  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display.X(), panel, &attributes), 0);
  EXPECT_GE(attributes.width, 900);
  EXPECT_GE(attributes.height, 500);

  const char* wanted = std::getenv("TANDREL_SCREENSHOTS");
  const std::string directory = wanted != nullptr && *wanted != '\0' ? wanted : folder.path;
  std::filesystem::create_directories(directory);
  const std::string png = directory + "/panel-" + role + ".png";
  // An empty display is one flat colour; the painted panel is far from it. The window
  // may be mapped a moment before it is painted, so look again until it is.
  double spread = -1.0;
  EXPECT_TRUE(WaitFor([&] { return Screenshot(display, png) && (spread = Spread(png)) > 0.05; }))
      << "the screen stays blank (spread " << spread << ") in " << png;
  EXPECT_TRUE(program.Process().Running()) << program.Output();
}

TEST(PanelScreenshot, Server) { CheckPanel("server", {"--server"}); }

TEST(PanelScreenshot, Client) { CheckPanel("client", {"--client", "127.0.0.1"}); }

}  // namespace
}  // namespace tandrel::e2e
