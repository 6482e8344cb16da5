// Reading the command line.
#include "app/CommandLine.h"

#include <charconv>

#include "core/RunState.h"

namespace tandrel::app {

namespace {
// Turns the argument list into a set of options and an error text, in one pass from left to right.
// An option that takes a value checks the next argument and then steps over it. The first mistake
// ends the pass and returns the options read so far with its message, so a caller has to look at
// the error before using them. The usage and version texts are built here too.
bool ParsePort(const std::string& text, std::uint16_t& port) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, value);
  // The tests cover different cases: an empty text or "-1" sets error, "80x" leaves next short of
  // end, and 0 and 65536 are out of range. On failure port keeps its value.
  if (error != std::errc() || next != end || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}
}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  CommandLine& options = parsed.options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--server") {
      options.server = true;
    } else if (argument == "--client") {
      if (!hasValue) return {options, "--client needs the server's address"};
      // An option in the address's place means the address was left out.
      if (arguments[i + 1].starts_with("-"))
        return {options, "--client needs the server's address, not '" + arguments[i + 1] + "'"};
      options.clientAddress = arguments[++i];
    } else if (argument == "--left") {
      options.onLeft = true;
    } else if (argument == "--right") {
      options.onLeft = false;
    } else if (argument == "--auto-connect") {
      options.autoConnect = true;
    } else if (argument == "--allow-nonlocal") {
      options.allowNonlocal = true;
    } else if (argument == "--hidden") {
      options.hidden = true;
    } else if (argument == "--plain-wire") {
      options.plainWire = true;
    } else if (argument == "--port") {
      std::uint16_t port = 0;
      if (!hasValue || !ParsePort(arguments[i + 1], port))
        return {options, "--port needs a port number from 1 to 65535"};
      options.port = port;
      ++i;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else {
      return {options, "unknown option '" + argument + "'"};
    }
  }
  if (options.server && options.clientAddress)
    return {options, "--server and --client exclude each other"};
  return parsed;
}

std::string UsageText() {
  return "Usage: tandrel [options]\n"
         "One mouse and one keyboard for two computers standing side by side.\n"
         "\n"
         "  --server              act as the server: listen for a client\n"
         "  --client ADDRESS      act as a client of the server at ADDRESS and connect to it\n"
         "  --left, --right       the side of its server a client stands on\n"
         "  --auto-connect        a client connects at start and reconnects\n"
         "  --allow-nonlocal      a server admits clients outside its local networks\n"
         "  --port N              the port of the server (default 24800) (this run only)\n"
         "  --hidden              start with the panel closed, behind the notification icon\n"
         "  --plain-wire          no encryption, and no identity read or made (this run only)\n"
         "  --help                show this text\n"
         "  --version             show the version\n"
         "\n"
         "Role, side and the switches are stored like a change made in the control panel;\n"
         "the port, --hidden and --plain-wire are not stored. Started again while it runs, Tandrel\n"
         "hands the options to the running one, which applies all of them but --port and --plain-wire.\n";
}

std::string VersionText() { return std::string("Tandrel V") + core::ProgramVersion + "\n"; }

}  // namespace tandrel::app
