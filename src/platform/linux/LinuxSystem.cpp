// System facts on Linux.
#include "platform/linux/LinuxSystem.h"

#include <pwd.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <array>
#include <cstdlib>
#include <filesystem>

namespace tandrel::platform::linux_desktop {

namespace {
// Asks the C library, /proc and Qt afresh on each call and keeps nothing between calls, so the
// methods can be called in any order. A source that fails leads to a fallback or an empty result
// instead of an error for the caller. The environment helper turns an unset variable into an empty
// string, so its callers cannot tell unset from empty.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}
}  // namespace

// The account of the effective user id comes first; USER is only the fallback, since a process can
// be started with a USER that belongs to someone else.
std::string LinuxSystem::LoginName() {
  if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr)
    return entry->pw_name;
  return Environment("USER");
}

std::string LinuxSystem::UserDomain() {
  // Only an unset variable falls through to the host name; one that is set but empty is returned
  // as it is.
  if (const char* domain = std::getenv("USERDOMAIN"); domain != nullptr) return domain;
  std::array<char, 256> host{};
  // The last byte is held back and stays zero, so the name ends properly even if it was cut to
  // fit.
  if (gethostname(host.data(), host.size() - 1) != 0) return {};
  return host.data();
}

Size LinuxSystem::PrimaryMonitor() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QRect geometry = screen->geometry();
  const qreal ratio = screen->devicePixelRatio();
  // Qt gives sizes in device-independent pixels; the ratio turns them into physical ones, and the
  // cast drops the fraction: 1707 wide at 1.5 is 2560.5 and becomes 2560.
  return {static_cast<int>(geometry.width() * ratio), static_cast<int>(geometry.height() * ratio)};
}

Rect LinuxSystem::VirtualDesktop() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QRect geometry = screen->virtualGeometry();
  const qreal ratio = screen->devicePixelRatio();
  // Left and top can be negative when a screen lies left of or above the primary one.
  return {static_cast<int>(geometry.left() * ratio), static_cast<int>(geometry.top() * ratio),
          static_cast<int>(geometry.width() * ratio), static_cast<int>(geometry.height() * ratio)};
}

std::string LinuxSystem::ProgramFolder() {
  std::error_code error;
  // The link names the running executable whatever the working directory is. The result ends in a
  // slash, so a file name can be appended directly.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "./";
  return executable.parent_path().string() + "/";
}

std::string LinuxSystem::SettingsFolder() {
  std::string base = Environment("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG convention asks. With HOME at /home/ann the
  // result is /home/ann/.config/tandrel, without a closing slash.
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

}  // namespace tandrel::platform::linux_desktop
