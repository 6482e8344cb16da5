// The tandrel program: reads the command line, starts the platform and one App, runs
// the loop until the Exit command, then ends the run in order.
#include <iostream>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/CommandLine.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/x11/InjectionGuard.h"

int main(int argc, char** argv) {
  using namespace tandrel;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const app::ParsedCommandLine parsed = app::ParseCommandLine(arguments);
  if (!parsed.error.empty()) {
    std::cerr << "tandrel: " << parsed.error << "\n" << app::UsageText();
    return 2;
  }
  if (parsed.options.help) {
    std::cout << app::UsageText();
    return 0;
  }
  if (parsed.options.version) {
    std::cout << app::VersionText();
    return 0;
  }

  // Before the toolkit starts its threads: the guardian is a fork of this one-threaded
  // process, and outlives it to let go of what its injection held on the display.
  const auto injectionGuard = platform::linux_desktop::InjectionGuard::Start();
  std::string reason;
  auto platform = platform::linux_desktop::CreateLinuxPlatform(argc, argv, reason);
  if (platform == nullptr) {
    std::cerr << "tandrel: " << reason << "\n";
    return 1;
  }
  if (platform->HandOverToRunningInstance(arguments)) {
    if (parsed.options.hidden)
      std::cout << "Tandrel is already running.\n";
    else
      std::cout << "Tandrel is already running: its control panel is shown.\n";
    if (!arguments.empty()) std::cout << "The options were handed to it and applied there.\n";
    if (parsed.options.port)
      std::cout << "--port was not applied: the running Tandrel keeps its port until it ends.\n";
    return 0;
  }
  int exitCode = 0;
  {
    app::App application(*platform, &std::cerr, parsed.options);
    application.SetInputBackendChoice(platform->InputBackendChoice());
    platform->StartInput([&application](const std::string& line) { application.LogNotice(line); });
    // Made to end from inside the loop (the display went away): as Exit, then the end.
    platform->SetAbruptEndHandler([&application] {
      application.ActionExitExecute();
      application.FormDestroy();
    });
    application.Start();
    // An end asked for while a box of the start was open (the session ending, SIGTERM)
    // was taken as Exit there, before the loop began; the loop would not see it.
    if (!application.State().ExitRequested) exitCode = platform->Run();
    platform->SetAbruptEndHandler({});
    application.FormDestroy();
  }
  return exitCode;
}
