// Reading the command line: every option, the ones it refuses, and the usage text.
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tandrel::app {
namespace {

// Each row pairs an argument list with the exact error text, an empty text meaning the list is
// accepted. The fields of the two accepted rows are then checked one by one.
TEST(CommandLineTest, ReadsEveryOptionAndRefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The port rows sit just outside the range on both sides, 0 and 65536, and "12ab" shows that
  // leading digits alone are not enough.
  const std::vector<Case> cases{
      {{"--server", "--allow-nonlocal", "--port", "24801", "--plain-wire"}, ""},
      {{"--client", "10.0.0.5", "--left", "--auto-connect"}, ""},
      {{"--client"}, "--client needs the server's address"},
      {{"--port", "0"}, "--port needs a port number from 1 to 65535"},
      {{"--port", "65536"}, "--port needs a port number from 1 to 65535"},
      {{"--port", "12ab"}, "--port needs a port number from 1 to 65535"},
      {{"--server", "--client", "10.0.0.5"}, "--server and --client exclude each other"},
      {{"--serve"}, "unknown option '--serve'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCommandLine(c.arguments).error, c.error);

  // The accepted rows are picked by index, so a row inserted above them would change what the
  // checks below read.
  const CommandLine server = ParseCommandLine(cases[0].arguments).options;
  EXPECT_TRUE(server.server);
  EXPECT_TRUE(server.allowNonlocal);
  EXPECT_EQ(server.port, 24801);
  EXPECT_TRUE(server.plainWire);
  EXPECT_FALSE(ParseCommandLine(cases[1].arguments).options.plainWire);
  const CommandLine client = ParseCommandLine(cases[1].arguments).options;
  EXPECT_EQ(client.clientAddress, "10.0.0.5");
  EXPECT_EQ(client.onLeft, true);
  EXPECT_TRUE(client.autoConnect);
  // Both sides share one field: --left stores true in it and --right stores false.
  EXPECT_EQ(ParseCommandLine({"--right"}).options.onLeft, false);
  EXPECT_TRUE(ParseCommandLine({"--help"}).options.help);
  EXPECT_TRUE(ParseCommandLine({"--hidden", "--server"}).options.hidden);
  EXPECT_FALSE(ParseCommandLine({"--server"}).options.hidden);
  EXPECT_EQ(VersionText(), "Tandrel V1.2.5\n");
}

TEST(CommandLineTest, BothRolesAtOnceOrAnOptionForTheAddressIsRefused) {
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--client", "--server"}, "--client needs the server's address, not '--server'"},
      {{"--client", "--left", "10.0.0.5"}, "--client needs the server's address, not '--left'"},
      {{"--client", "-h"}, "--client needs the server's address, not '-h'"},
      {{"--client", "10.0.0.5", "--server"}, "--server and --client exclude each other"},
  };
  for (const auto& c : cases) {
    // The trace reads the second argument, so a row needs at least two.
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
    EXPECT_EQ(ParseCommandLine(c.arguments).error, c.error);
  }
}

TEST(CommandLineTest, UsageSaysWhichOptionsHoldForThisRunOnly) {
  for (const std::string option : {"  --port", "  --plain-wire"}) {
    // A fresh stream for each option, since the search reads it to the end.
    std::istringstream usage(UsageText());
    std::string optionLine;
    for (std::string line; std::getline(usage, line);)
      if (line.starts_with(option)) optionLine = line;
    // An option missing from the usage text leaves the line empty and fails here too.
    EXPECT_NE(optionLine.find("(this run only)"), std::string::npos) << option << ": " << optionLine;
  }
}

}  // namespace
}  // namespace tandrel::app
