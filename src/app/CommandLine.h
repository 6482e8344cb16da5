// The command line: each option sets what the matching control of the control panel
// would set, so a person at a terminal (and the end-to-end tests) can start a role.
// --port and --plain-wire are the exceptions: they hold for the run they start and are
// never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::app {

struct CommandLine {
  bool server = false;
  std::optional<std::string> clientAddress;
  std::optional<bool> onLeft;  // --left / --right
  bool autoConnect = false;
  bool allowNonlocal = false;
  // Start behind the notification icon with the panel closed (the autostart entry's
  // way); where there is no notification area the panel shows all the same.
  bool hidden = false;
  std::optional<std::uint16_t> port;
  // Run without an identity: no secure link is offered or accepted, only the plain wire
  // is spoken, and the identity file is neither read nor made (to compare the two).
  bool plainWire = false;
  bool help = false;
  bool version = false;
};

struct ParsedCommandLine {
  CommandLine options;
  std::string error;  // empty when the command line was understood
};

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);
std::string UsageText();
std::string VersionText();

}  // namespace tandrel::app
