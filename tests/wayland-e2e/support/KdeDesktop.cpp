// Starts and ends the headless KDE desktop: a session bus of its own that activates nothing by
// itself, so that every process of the session is one this class started and ends.
#include "wayland-e2e/support/KdeDesktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QStringList>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tandrel::wayland_e2e {
namespace {

using Clock = std::chrono::steady_clock;

// One time budget for the whole startup: StartProcesses turns it into a single deadline before the
// first launch, and each WaitUntil there shares it, so a slow bus leaves less time for KWin and
// the portals. The wait for kbuildsycoca6 and the blocking D-Bus calls are not cut short by it.
constexpr auto kStartTimeout = std::chrono::seconds(20);
// KWin's own device types for a remote input context: keyboard and pointer.
constexpr int kKwinKeyboard = 1;
// These are bit flags: ConnectUserInput asks for both at once as 1 | 2 = 3.
constexpr int kKwinPointer = 2;

// Replaces earlier content. The folder must already exist, since a stream creates the file but not
// its directories.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The program a bus service file names, so that the test follows where the distribution put it.
std::string ServiceProgram(const std::string& service) {
  // Gives an empty string when the file is missing or has no Exec line, which the callers report
  // as not installed.
  std::ifstream in("/usr/share/dbus-1/services/" + service + ".service");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Exec=", 0) == 0) {
      // Keeps the first word only: "Exec=/usr/libexec/store --verbose" yields
      // "/usr/libexec/store", without its arguments.
      std::istringstream words(line.substr(5));
      std::string program;
      words >> program;
      return program;
    }
  return {};
}

// Runs the check at least once, even when the deadline has already passed, and once more after the
// last sleep. A check that blocks can overrun the deadline by as long as it blocks.
template <typename Check>
bool WaitUntil(Check check, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

// A failed query counts as "no owner", so a polling caller simply tries again.
bool NameHasOwner(QDBusConnection& bus, const QString& name) {
  if (!bus.isConnected() || !bus.interface()) return false;
  QDBusReply<bool> reply = bus.interface()->isServiceRegistered(name);
  return reply.isValid() && reply.value();
}

// Qt keeps connections in a table by name and hands back the existing one when a name is reused,
// so two desktops in one test process need different names.
std::string UniqueConnectionName() {
  static std::atomic<int> count{0};
  return "tandrel-kde-" + std::to_string(getpid()) + "-" + std::to_string(count++);
}

}  // namespace

std::unique_ptr<Desktop> StartKde(int width, int height, std::string& error) {
  return KdeDesktop::Start(width, height, error);
}

// When startup fails, dropping the half-started object runs the destructor, which ends whatever
// was launched and removes the folder.
std::unique_ptr<KdeDesktop> KdeDesktop::Start(int width, int height, std::string& error, bool withX11) {
  std::unique_ptr<KdeDesktop> desktop(new KdeDesktop());
  desktop->withX11_ = withX11;
  desktop->width_ = width;
  desktop->height_ = height;
  const auto started = Clock::now();
  if (!desktop->StartProcesses(error)) {
    // The log has to be read here: it lies in the folder that the destructor deletes on return.
    error += "\n" + desktop->Log();
    return nullptr;
  }
  desktop->startupTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return desktop;
}

KdeDesktop::~KdeDesktop() { StopProcesses(); }

// May be called while the desktop runs and then gives what has been written so far; a log that
// cannot be opened gives an empty string.
std::string KdeDesktop::Log() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns as soon as the process is spawned, not when it is ready, so callers wait for its socket
// or bus name themselves. argv must hold at least the program, given as a path, because
// posix_spawn does not search PATH.
bool KdeDesktop::Launch(const std::string& name, const std::vector<std::string>& argv, std::string& error) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv and environment_, which must stay unchanged until
  // posix_spawn returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment_) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Append mode lets all processes share one log without overwriting each other's lines.
  posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, because the actions run in order and stderr copies what
  // stdout is by then.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // For the first process group_ is 0, which makes the child lead a new group named after its own
  // pid; later ones join it. If the bus gets pid 4200, kwin and the portals run in group 4200 too.
  posix_spawnattr_setpgroup(&attributes, group_);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    // posix_spawn returns the error number itself, so errno is not consulted.
    error = "cannot start " + name + " (" + argv[0] + "): " + std::strerror(result);
    return false;
  }
  if (group_ == 0) group_ = pid;
  children_.push_back(pid);
  return true;
}

// The order follows the dependencies: the bus, the service cache and pipewire before KWin, then
// the permission store, the KDE backend and finally the portal. A failure leaves earlier processes
// running for StopProcesses to end.
bool KdeDesktop::StartProcesses(std::string& error) {
  char folderTemplate[] = "/tmp/tandrel-kde-XXXXXX";
  if (!mkdtemp(folderTemplate)) {
    error = std::string("cannot make the desktop's folder: ") + std::strerror(errno);
    return false;
  }
  // Set only once mkdtemp has succeeded, so StopProcesses removes nothing but a folder made here.
  folder_ = folderTemplate;
  runtimeDir_ = folder_ + "/run";
  const std::string home = folder_ + "/home";
  std::filesystem::create_directories(home + "/.config/xdg-desktop-portal");
  std::filesystem::create_directories(home + "/.local/share");
  std::filesystem::create_directories(home + "/.cache");
  // A runtime directory must be accessible to its owner alone.
  mkdir(runtimeDir_.c_str(), 0700);
  logPath_ = folder_ + "/desktop.log";
  busAddress_ = "unix:path=" + runtimeDir_ + "/bus";

  // A bus that starts no service on demand: a portal asked for before it is up fails at
  // once instead of being started behind this class's back.
  const std::string busConfig = folder_ + "/bus.conf";
  // No service directory is listed, which leaves the daemon nothing to activate. The policy lets
  // any connection own any name and send to any other.
  WriteFile(busConfig,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>" + busAddress_ + "</listen>\n"
            "<auth>EXTERNAL</auth>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // The portal picks this file by the desktop name, which XDG_CURRENT_DESKTOP sets to KDE below.
  WriteFile(home + "/.config/xdg-desktop-portal/kde-portals.conf", "[preferred]\ndefault=kde\n");
  // KDE's service cache finds applications through the desktop menu; a workspace installs
  // one, a bare compositor does not.
  std::filesystem::create_directories(home + "/.config/menus");
  WriteFile(home + "/.config/menus/applications.menu",
            "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
            "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/>"
            "<Include><All/></Include></Menu>\n");

  const char* path = std::getenv("PATH");
  // This is the entire environment of the launched processes, so the tester's own DISPLAY or bus
  // address does not leak in. Environment() hands the same list to test programs, which is how
  // they reach this desktop.
  environment_ = {
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "LANG=C.UTF-8",
      "HOME=" + home,
      "XDG_RUNTIME_DIR=" + runtimeDir_,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_CURRENT_DESKTOP=KDE",
      "XDG_SESSION_DESKTOP=KDE",
      "XDG_SESSION_TYPE=wayland",
      "WAYLAND_DISPLAY=wayland-kde",
      "QT_QPA_PLATFORM=wayland",
      "QT_QUICK_BACKEND=software",
      "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
  };

  const auto deadline = Clock::now() + kStartTimeout;
  // Without --nofork the daemon would leave the spawned process behind, and that process is the
  // leader of the group.
  if (!Launch("the session bus", {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + busConfig},
              error))
    return false;
  if (!WaitUntil([&] { return std::filesystem::exists(runtimeDir_ + "/bus"); }, deadline)) {
    error = "the session bus did not come up";
    return false;
  }
  bus_ = std::make_unique<QDBusConnection>(
      QDBusConnection::connectToBus(QString::fromStdString(busAddress_), QString::fromStdString(UniqueConnectionName())));
  if (!bus_->isConnected()) {
    error = "cannot connect to the session bus: " + bus_->lastError().message().toStdString();
    return false;
  }

  // KWin hands its privileged protocols (screen cast, fake input) only to programs whose
  // desktop file asks for them, and finds those files through KDE's service cache.
  if (!Launch("kbuildsycoca6", {"/usr/bin/kbuildsycoca6", "--noincremental"}, error)) return false;
  // This tool runs once and exits. It is awaited so that KWin finds a finished cache, and taken
  // off the list because its pid is reaped here.
  const pid_t cacheBuilder = children_.back();
  int cacheStatus = 0;
  waitpid(cacheBuilder, &cacheStatus, 0);
  children_.pop_back();
  if (!WIFEXITED(cacheStatus) || WEXITSTATUS(cacheStatus) != 0) {
    error = "kbuildsycoca6 failed";
    return false;
  }

  // KWin offers its screen-cast protocol only when pipewire is there as it starts, and the
  // KDE portal will make no remote-desktop session without that protocol.
  if (!Launch("pipewire", {"/usr/bin/pipewire"}, error)) return false;
  if (!WaitUntil([&] { return std::filesystem::exists(runtimeDir_ + "/pipewire-0"); }, deadline)) {
    error = "pipewire did not come up";
    return false;
  }

  // The socket name must match WAYLAND_DISPLAY in environment_ and the path awaited below.
  std::vector<std::string> kwin = {"/usr/bin/kwin_wayland", "--virtual", "--width", std::to_string(width_), "--height",
                                   std::to_string(height_), "--no-lockscreen", "--socket", "wayland-kde"};
  // The shell writes to a ".part" name and renames it, so once this file exists it holds both
  // lines.
  const std::string x11File = folder_ + "/x11-environment";
  if (withX11_) {
    // Xwayland makes its socket there and wants the folder open to all, as a system has it.
    mkdir("/tmp/.X11-unix", 01777);
    // mkdir's mode is reduced by the umask (01777 under 022 becomes 01755), and mkdir leaves an
    // existing folder as it is, so the mode is set again.
    chmod("/tmp/.X11-unix", 01777);
    // kwin hands its X server's name and key to the program it starts, which writes them down.
    kwin.insert(kwin.end(), {"--xwayland", "/bin/sh -c 'printf \"DISPLAY=%s\\nXAUTHORITY=%s\\n\" \"$DISPLAY\" \"$XAUTHORITY\" > " +
                                              x11File + ".part && mv " + x11File + ".part " + x11File + "; exec sleep infinity'"});
  }
  if (!Launch("kwin_wayland", kwin, error)) return false;
  // Both are needed: the socket for Wayland clients, the bus name for D-Bus calls such as
  // ConnectUserInput.
  if (!WaitUntil([&] { return std::filesystem::exists(runtimeDir_ + "/wayland-kde") &&
                              NameHasOwner(*bus_, "org.kde.KWin"); },
                 deadline)) {
    error = "kwin_wayland did not come up";
    return false;
  }

  const std::string permissionStore = ServiceProgram("org.freedesktop.impl.portal.PermissionStore");
  if (permissionStore.empty() || !Launch("the permission store", {permissionStore}, error)) {
    // Launch fills in its own message, so an empty error here means that no program was found.
    if (error.empty()) error = "no permission store is installed";
    return false;
  }
  if (!WaitUntil([&] { return NameHasOwner(*bus_, "org.freedesktop.impl.portal.PermissionStore"); }, deadline)) {
    error = "the permission store did not come up";
    return false;
  }
  // What KDE's remote-desktop dialog leaves when the user allows it for good: this program's
  // (empty, not sandboxed) application id allowed in the kde-authorized table.
  QDBusMessage allow = QDBusMessage::createMethodCall(
      "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
      "org.freedesktop.impl.portal.PermissionStore", "SetPermission");
  // The true lets the store create the table, which a fresh data folder does not have yet.
  allow << QString("kde-authorized") << true << QString("remote-desktop") << QString("") << QStringList{"yes"};
  QDBusMessage allowed = bus_->call(allow, QDBus::Block, 5000);
  if (allowed.type() != QDBusMessage::ReplyMessage) {
    error = "cannot store the remote-desktop permission: " + allowed.errorMessage().toStdString();
    return false;
  }

  // The backend is up before the portal that uses it, since this bus would not start it on
  // request.
  const std::string kdePortal = ServiceProgram("org.freedesktop.impl.portal.desktop.kde");
  if (kdePortal.empty() || !Launch("xdg-desktop-portal-kde", {kdePortal}, error)) {
    if (error.empty()) error = "xdg-desktop-portal-kde is not installed";
    return false;
  }
  if (!WaitUntil([&] { return NameHasOwner(*bus_, "org.freedesktop.impl.portal.desktop.kde"); }, deadline)) {
    error = "xdg-desktop-portal-kde did not come up";
    return false;
  }
  const std::string portal = ServiceProgram("org.freedesktop.portal.Desktop");
  if (portal.empty() || !Launch("xdg-desktop-portal", {portal}, error)) {
    if (error.empty()) error = "xdg-desktop-portal is not installed";
    return false;
  }
  // Up when the portal answers for the interfaces the tests use, not merely holds its name.
  const bool answered = WaitUntil(
      [&] {
        QDBusMessage get = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QString("org.freedesktop.portal.InputCapture") << QString("version");
        // An error reply or a timeout counts as not ready; the short limit leaves room for further
        // tries.
        return bus_->call(get, QDBus::Block, 1000).type() == QDBusMessage::ReplyMessage;
      },
      deadline);
  if (!answered) {
    error = "the desktop portal did not answer for input capture";
    return false;
  }
  // Added last, so only programs started from now on see these variables, not the desktop's own
  // processes.
  if (withX11_) {
    if (!WaitUntil([&] { return std::filesystem::exists(folder_ + "/x11-environment"); }, deadline)) {
      error = "kwin named no X server";
      return false;
    }
    std::ifstream lines(folder_ + "/x11-environment");
    // Entries without a value are dropped: "DISPLAY=:1" stays (8 < 10), "XAUTHORITY=" goes (11 is
    // not less than 11).
    for (std::string line; std::getline(lines, line);)
      if (line.find('=') + 1 < line.size()) environment_.push_back(line);
  }
  return true;
}

// Returns a descriptor the caller owns, or -1 on any failure.
int KdeDesktop::ConnectUserInput() {
  if (!bus_ || !bus_->isConnected()) return -1;
  QDBusMessage call = QDBusMessage::createMethodCall("org.kde.KWin", "/org/kde/KWin/EIS/RemoteDesktop",
                                                     "org.kde.KWin.EIS.RemoteDesktop", "connectToEIS");
  call << (kKwinKeyboard | kKwinPointer);
  QDBusMessage reply = bus_->call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
  const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
  if (!descriptor.isValid()) return -1;
  // The reply's descriptor closes with its Qt wrapper, so the caller gets a duplicate, numbered 3
  // or higher to keep clear of the standard streams and not inherited by launched programs.
  return fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
}

// Also runs on a half-started desktop, so each part is guarded by whether it was ever set up.
void KdeDesktop::StopProcesses() {
  if (bus_) {
    bus_->disconnectFromBus(bus_->name());
    bus_.reset();
  }
  if (group_ > 0) {
    // A negative id signals the whole group, including processes that the launched ones started
    // themselves.
    kill(-group_, SIGTERM);
    // Reaped by the group, not by pid: a process whose parent ended may have become ours.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
      // Zombies still count as group members; unless they are reaped, the test below would find
      // the group alive until the deadline.
      while (waitpid(-group_, nullptr, WNOHANG) > 0) {
      }
      if (kill(-group_, 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ends whatever outlasted the three seconds; on an empty group it merely fails.
    kill(-group_, SIGKILL);
    while (waitpid(-group_, nullptr, 0) > 0) {
    }
    // Cleared so that a later call cannot signal a group id the system has since reused.
    group_ = 0;
    children_.clear();
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    // The error_code form does not throw on file errors, which matters because this runs in the
    // destructor.
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

}  // namespace tandrel::wayland_e2e
