// System facts on Linux.
#include "platform/linux/system/LinuxSystem.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <array>
#include <cstdlib>
#include <filesystem>

namespace tandrel::platform::linux_desktop {

namespace {
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}
}  // namespace

std::string LinuxSystem::LoginName() {
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  return Environment("USER");
}

std::string LinuxSystem::UserDomain() {
  if (const char* domain = std::getenv("USERDOMAIN"); domain != nullptr) return domain;
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) != 0) return {};
  return host.data();
}

Size LinuxSystem::PrimaryMonitor() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QRect geometry = screen->geometry();
  const qreal ratio = screen->devicePixelRatio();
  return {static_cast<int>(geometry.width() * ratio), static_cast<int>(geometry.height() * ratio)};
}

Rect LinuxSystem::VirtualDesktop() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QRect geometry = screen->virtualGeometry();
  const qreal ratio = screen->devicePixelRatio();
  return {static_cast<int>(geometry.left() * ratio), static_cast<int>(geometry.top() * ratio),
          static_cast<int>(geometry.width() * ratio), static_cast<int>(geometry.height() * ratio)};
}

std::string LinuxSystem::EnvironmentVariable(const std::string& name) { return Environment(name.c_str()); }

std::string LinuxSystem::ProgramFolder() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "./";
  return executable.parent_path().string() + "/";
}

std::string LinuxSystem::SettingsFolder() {
  std::string base = Environment("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') {
    std::string home = Environment("HOME");
    if (home.empty()) {
      if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir != nullptr)
        home = entry->pw_dir;
    }
    base = home + "/.config";
  }
  return base + "/tandrel";
}

std::vector<std::string> LinuxSystem::NetworkAddresses() {
  std::vector<std::string> addresses;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) list = nullptr;
  for (const struct if_nameindex* name = names; name->if_index != 0 && name->if_name != nullptr; ++name) {
    std::string address = "0.0.0.0";
    bool loopback = false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr || std::string_view(entry->ifa_name) != name->if_name) continue;
      if ((entry->ifa_flags & IFF_LOOPBACK) != 0) loopback = true;
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr) {
        address = text;
        break;  // the interface's first address
      }
    }
    if (!loopback) addresses.push_back(address);
  }
  if (list != nullptr) freeifaddrs(list);
  if_freenameindex(names);
  return addresses;
}

}  // namespace tandrel::platform::linux_desktop
