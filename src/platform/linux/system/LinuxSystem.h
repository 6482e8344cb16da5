// System facts on Linux: the login name, the domain or host name, the screens, and the
// folders of the program and of the settings.
#pragma once

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class LinuxSystem final : public SystemFacts {
 public:
  std::string LoginName() override;
  std::string UserDomain() override;
  Size PrimaryMonitor() override;
  Rect VirtualDesktop() override;
  std::string ProgramFolder() override;
  std::string SettingsFolder() override;
  std::vector<std::string> NetworkAddresses() override;
  std::string EnvironmentVariable(const std::string& name) override;
};

}  // namespace tandrel::platform::linux_desktop
