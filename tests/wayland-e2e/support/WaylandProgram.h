// A Tandrel on a test desktop under Wayland: its settings folder, its output, and the
// desktop's environment without an X display (unless the desktop runs one).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/Harness.h"
#include "wayland-e2e/support/Desktop.h"

namespace tandrel::wayland_e2e {

// The settings folder of a Tandrel whose user answered the desktop's remote-desktop
// question once and ticked "remember": the restore token it keeps, readable by its user only.
inline void KeepRemoteDesktopChoice(const std::string& folder, const std::string& token) {
  const std::string path = folder + "/config/tandrel/remote-desktop.token";
  std::ofstream(path) << token << "\n";
  chmod(path.c_str(), 0600);
}

class WaylandProgram {
 public:
  WaylandProgram(const Desktop& desktop, const std::string& folder, std::vector<std::string> arguments,
                 const std::string& domain = "wayland", std::vector<std::string> extraEnv = {})
      : output_(folder + "/output.txt"),
        child_(Arguments(std::move(arguments)), Environment(desktop, folder, domain, std::move(extraEnv)), output_) {}
  e2e::Child& Process() { return child_; }
  std::string Output() const { return e2e::ReadWholeFile(output_); }
  bool WaitForText(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return e2e::WaitFor([&] { return Output().find(text) != std::string::npos; }, limit);
  }

 private:
  static std::vector<std::string> Arguments(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TANDREL_BINARY);
    return arguments;
  }
  static std::vector<std::string> Environment(const Desktop& desktop, const std::string& folder,
                                              const std::string& domain, std::vector<std::string> extra) {
    std::vector<std::string> env{"DISPLAY=", "XAUTHORITY="};
    for (const std::string& entry : desktop.Environment()) env.push_back(entry);
    env.push_back("XDG_CONFIG_HOME=" + folder + "/config");
    env.push_back("USERDOMAIN=" + domain);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::string output_;
  e2e::Child child_;
};

}  // namespace tandrel::wayland_e2e
