// Starts and stops the tests' GNOME desktop: bus, compositor, portals, remembered answers.
#include "wayland-e2e/support/GnomeDesktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef TANDREL_SOURCE_DIR
#error "TANDREL_SOURCE_DIR names the source tree (the tests' portal backend lives there)"
#endif

namespace tandrel::wayland_e2e {
namespace {

using Clock = std::chrono::steady_clock;

// One name ties three places together: the DBusName in tandreltest.portal, the argument given to
// the Python backend, and the name Start waits for on the bus.
constexpr const char* kTestBackendName = "org.freedesktop.impl.portal.desktop.tandreltest";
constexpr const char* kPortalsDir = "/usr/share/xdg-desktop-portal/portals";
// A fixed token is as good as any: every desktop of the tests has a permission store of its own.
constexpr const char* kRememberedToken = "5f0c9a1e-7b3d-4c2a-9e61-2d8f4a7b0c13";

// The clock is steady, so a change of the system time neither stretches nor cuts short the time
// limits built on this.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return bool(out);
}

// Reads the whole file and cuts by bytes, so the result may begin in the middle of a line: of a
// 5000-byte log, 1500 bytes are taken from offset 3500. A file that cannot be opened gives empty
// text.
std::string Tail(const std::string& path, std::size_t bytes) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// The environment of this process with these NAME=value entries put over it.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& over) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    // The "=" is part of the comparison, so that HOME is replaced by "HOME=/x" but not by
    // "HOMEPAGE=/x". Dropping the inherited entry matters, as a name listed twice would leave it
    // to the program which value counts.
    for (const std::string& mine : over)
      if (mine.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) merged.push_back(text);
  }
  merged.insert(merged.end(), over.begin(), over.end());
  return merged;
}

// QtDBus keeps connections by name for the whole process, and asking for a name in use returns the
// existing connection. The counter therefore gives each desktop its own name: in process 4321 the
// first ends in "4321-1", the next in "4321-2".
std::string NewConnectionName() {
  static std::atomic<int> counter{0};
  return "tandrel-gnome-desktop-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

GnomeDesktop::GnomeDesktop(int width, int height) : width_(width), height_(height) {}

GnomeDesktop::~GnomeDesktop() { Stop(); }

// Each early return destroys `desktop`, and its Stop ends whatever was already started and removes
// the folder. The log text in `error` is gathered before that. The std::filesystem calls that make
// folders and copy files report failure by an exception instead. The order matters: the portal
// files exist before the bus starts, and the backend's name and the remembered choice are in place
// before WaitForPortal makes its first call to the portal.
std::unique_ptr<GnomeDesktop> GnomeDesktop::Start(int width, int height, std::string& error, bool withX11) {
  const auto start = Clock::now();
  std::unique_ptr<GnomeDesktop> desktop(new GnomeDesktop(width, height));
  char folder[] = "/tmp/tandrel-gnome-XXXXXX";
  if (!mkdtemp(folder)) {
    error = "cannot make a folder for the desktop";
    return nullptr;
  }
  // Set as soon as the folder exists, because Stop removes only what folder_ names.
  desktop->folder_ = folder;
  const std::string f = desktop->folder_;
  for (const char* sub : {"/runtime", "/home", "/config", "/data", "/portals", "/logs"})
    std::filesystem::create_directories(f + sub);
  // A runtime folder has to be open to its owner alone, whatever the umask made of it.
  chmod((f + "/runtime").c_str(), 0700);

  // The portal reads its backends and its choice among them from this folder alone.
  for (const char* portal : {"gnome.portal", "gtk.portal"})
    std::filesystem::copy_file(std::string(kPortalsDir) + "/" + portal, f + "/portals/" + portal);
  WriteFile(f + "/portals/tandreltest.portal",
            std::string("[portal]\nDBusName=") + kTestBackendName +
                "\nInterfaces=org.freedesktop.impl.portal.InputCapture;\n");
  // Input capture goes to the tests' backend; the other interfaces try GNOME's backend first and
  // then GTK's.
  WriteFile(f + "/portals/portals.conf",
            "[preferred]\ndefault=gnome;gtk;\n"
            "org.freedesktop.impl.portal.InputCapture=tandreltest;\n");

  // Must be set before the first Launch, since Environment() hands this address to every program
  // started. The bus daemon is launched first and so becomes the leader of the session's process
  // group; --nofork keeps it the very process that Launch recorded.
  desktop->bus_address_ = "unix:path=" + f + "/runtime/bus";
  if (!desktop->Launch("dbus-daemon",
                       {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                        "--address=" + desktop->bus_address_},
                       {}, error))
    return nullptr;
  // The bus answers once its socket is there.
  const auto busStart = Clock::now();
  // Stored in the object before connecting, so that Stop can drop the connection by name.
  desktop->connection_name_ = NewConnectionName();
  while (true) {
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromStdString(desktop->bus_address_),
                                      QString::fromStdString(desktop->connection_name_));
    if (bus.isConnected()) {
      desktop->bus_ = std::make_unique<QDBusConnection>(bus);
      break;
    }
    // A failed connection stays registered under its name, and the next connectToBus would return
    // that one instead of trying again.
    QDBusConnection::disconnectFromBus(QString::fromStdString(desktop->connection_name_));
    if (SecondsSince(busStart) > 10) {
      error = "the session bus did not come up: " + desktop->Logs();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> mutter = {"/usr/bin/mutter", "--headless", "--wayland", "--virtual-monitor", size};
  const std::string x11File = f + "/x11-environment";
  if (withX11) {
    // Xwayland makes its socket there and wants the folder open to all, as a system has it.
    mkdir("/tmp/.X11-unix", 01777);
    // mkdir's mode is reduced by the umask (with 022, 01777 becomes 01755), and an existing folder
    // keeps its old mode, so the mode is set separately.
    chmod("/tmp/.X11-unix", 01777);
    // mutter hands its X server's name and key to the programs it starts: one of them
    // writes them down and stays, as mutter ends with the last of them.
    mutter.insert(mutter.end(), {"--", "/bin/sh", "-c",
                                 "printf 'DISPLAY=%s\\nXAUTHORITY=%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > " + x11File +
                                     ".part && mv " + x11File + ".part " + x11File + " && exec sleep infinity"});
  } else {
    // Position 3 lies between "--wayland" and "--virtual-monitor". One place further on, the flag
    // would separate "--virtual-monitor" from its size, so a change to the start of the list has
    // to adjust this index.
    mutter.insert(mutter.begin() + 3, "--no-x11");
  }
  if (!desktop->Launch("mutter", mutter, {}, error) ||
      !desktop->WaitForName("org.gnome.Mutter.RemoteDesktop", 20, error) ||
      !desktop->WaitForName("org.gnome.Mutter.InputCapture", 20, error))
    return nullptr;
  // The portal and GNOME's backend are started by the bus when first called, with the bus's
  // environment (the portal folder included): started here as well, they would race with
  // whatever asked for them first.
  if (!desktop->Launch("input-capture-backend",
                       {"/usr/bin/python3",
                        TANDREL_SOURCE_DIR "/tests/wayland-e2e/support/input-capture-backend.py",
                        kTestBackendName},
                       {}, error) ||
      !desktop->WaitForName(kTestBackendName, 20, error) ||
      !desktop->RememberRemoteDesktopChoice(error) || !desktop->WaitForPortal(20, error))
    return nullptr;
  if (withX11) {
    // The shell writes to a ".part" file and renames it, so once this name exists its contents are
    // complete. The 30 seconds count from the beginning of Start, not from here.
    while (!std::filesystem::exists(x11File) && SecondsSince(start) < 30)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream lines(x11File);
    // Entries without a value are left out: for "DISPLAY=" the test is 7 + 1 < 8, which fails,
    // while "DISPLAY=:0" gives 7 + 1 < 10. If the wait ran out and there is no file, the loop
    // reads nothing and the check below reports it.
    for (std::string line; std::getline(lines, line);)
      if (line.find('=') + 1 < line.size()) desktop->x11_environment_.push_back(line);
    if (desktop->x11_environment_.empty()) {
      error = "mutter named no X server: " + desktop->Logs();
      return nullptr;
    }
  }
  desktop->start_seconds_ = SecondsSince(start);
  return desktop;
}

// Built anew from the current fields at each call, so the X11 entries appear only once Start has
// read them. Home, configuration and data all point into the private folder, and the memory
// backend keeps GSettings from reading or writing the stored settings of the user running the
// tests.
std::vector<std::string> GnomeDesktop::Environment() const {
  std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + folder_ + "/runtime",
          "WAYLAND_DISPLAY=wayland-0",
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
          "XDG_CURRENT_DESKTOP=GNOME",
          "XDG_SESSION_TYPE=wayland",
          "HOME=" + folder_ + "/home",
          "XDG_CONFIG_HOME=" + folder_ + "/config",
          "XDG_DATA_HOME=" + folder_ + "/data",
          "GSETTINGS_BACKEND=memory",
          "GTK_A11Y=none",
          "XDG_DESKTOP_PORTAL_DIR=" + folder_ + "/portals",
          "QT_QPA_PLATFORM=wayland"};
  environment.insert(environment.end(), x11_environment_.begin(), x11_environment_.end());
  return environment;
}

// True means only that the fork succeeded. A program that cannot be executed ends with status 127,
// which callers notice when the bus name they wait for does not appear. All strings and pointer
// arrays are prepared before the fork, because the child of a process with several threads may
// make only async-signal-safe calls until execve.
bool GnomeDesktop::Launch(const std::string& name, const std::vector<std::string>& command,
                          const std::vector<std::string>& extraEnvironment, std::string& error) {
  std::vector<std::string> over = Environment();
  over.insert(over.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<std::string> environment = MergedEnvironment(over);
  const std::string log = folder_ + "/logs/" + name + ".log";
  // The arrays point into the strings of `command` and `environment`, so neither vector may change
  // from here to execve.
  std::vector<char*> argv, envp;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  // Zero at the first launch, which makes setpgid open a new group with the child as leader. If
  // the bus daemon is process 500, group_ becomes 500 and mutter then joins group 500.
  const pid_t group = group_;
  const pid_t child = fork();
  if (child < 0) {
    error = "cannot start " + name;
    return false;
  }
  if (child == 0) {
    // One process group for the whole session, so that one signal ends every part of it,
    // also what the bus starts on its own.
    setpgid(0, group);
    // Close-on-exec applies to this descriptor but not to its copies at 1 and 2, so the program
    // keeps just the copies. If the log cannot be opened, it writes to the output inherited from
    // the tests.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    const int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, 0);
    // execve does not search PATH, hence the full paths in the commands. It returns only on
    // failure, and _exit then leaves without running the exit handlers copied from the test
    // process.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(child, group);  // also here, so that it holds before the next child is started
  if (group_ == 0) group_ = child;
  children_.push_back(child);
  logs_.push_back(log);
  return true;
}

// Asks the bus itself whether the name has an owner, which does not start the service. Failed or
// late replies count as "not yet". The limit is checked between calls, so a call begun just before
// it can add up to 2 seconds.
bool GnomeDesktop::WaitForName(const std::string& name, double seconds, std::string& error) {
  const auto start = Clock::now();
  while (SecondsSince(start) < seconds) {
    QDBusMessage ask = QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner");
    ask.setArguments({QString::fromStdString(name)});
    const QDBusReply<bool> owned = bus_->call(ask, QDBus::Block, 2000);
    if (owned.isValid() && owned.value()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = name + " did not appear on the session bus: " + Logs();
  return false;
}

// What GNOME's portal backend leaves in the permission store when the user ticks "Remember
// this selection" for a keyboard and a pointer: the token, allowed for the program (a program
// outside a sandbox has the empty application id), and the choice in the backend's own form.
bool GnomeDesktop::RememberRemoteDesktopChoice(std::string& error) {
  // gdbus finds this desktop's bus through DBUS_SESSION_BUS_ADDRESS in the environment built
  // below, so the bus has to be running by now.
  const std::vector<std::string> command = {
      "/usr/bin/gdbus",
      "call",
      "--session",
      "--timeout",
      "10",
      "--dest",
      "org.freedesktop.impl.portal.PermissionStore",
      "--object-path",
      "/org/freedesktop/impl/portal/PermissionStore",
      "--method",
      "org.freedesktop.impl.portal.PermissionStore.Set",
      "remote-desktop",
      "true",
      kRememberedToken,
      "{'': ['yes']}",
      "<('GNOME', uint32 1, <(int64 0, int64 0, uint32 3, false, @a(uuv) [])>)>"};
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = MergedEnvironment(Environment());
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string log = folder_ + "/logs/permission-store-set.log";
  // Not done through Launch, since this program is short-lived and reaped right here; in
  // children_, Stop would wait for it a second time.
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, group_);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  // The test for a failed fork must come first: waitpid with -1 would wait for any child and could
  // reap the bus daemon or mutter.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    error = "could not store the remembered remote-desktop choice: " + Tail(log, 2000);
    return false;
  }
  // Set only after the store accepted the entry, so a token that is not empty has its choice
  // behind it.
  remembered_token_ = kRememberedToken;
  return true;
}

// The portal is ready once it serves the input-capture interface (it does only when a backend
// for it was found).
bool GnomeDesktop::WaitForPortal(double seconds, std::string& error) {
  const auto start = Clock::now();
  while (SecondsSince(start) < seconds) {
    // Reading the "version" property shows that an interface is really served: a missing one gives
    // an error reply, not a ReplyMessage. Both interfaces must answer in the same round, otherwise
    // the loop starts again with input capture.
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                      "/org/freedesktop/portal/desktop",
                                                      "org.freedesktop.DBus.Properties", "Get");
    ask.setArguments(
        {QStringLiteral("org.freedesktop.portal.InputCapture"), QStringLiteral("version")});
    const QDBusMessage reply = bus_->call(ask, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage) {
      ask.setArguments(
          {QStringLiteral("org.freedesktop.portal.RemoteDesktop"), QStringLiteral("version")});
      if (bus_->call(ask, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error = "the desktop portal did not offer input capture and remote desktop: " + Logs();
  return false;
}

// The calls depend on each other: CreateSession returns the object path on which Start and then
// ConnectToEIS are called. Each use opens another session.
int GnomeDesktop::ConnectUserInput() {
  const QString service = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
  const QDBusMessage created =
      bus_->call(QDBusMessage::createMethodCall(service, "/org/gnome/Mutter/RemoteDesktop", service,
                                                "CreateSession"),
                 QDBus::Block, 5000);
  if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty()) return -1;
  const QString session = created.arguments()[0].value<QDBusObjectPath>().path();
  const QString interface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
  const QDBusMessage started = bus_->call(
      QDBusMessage::createMethodCall(service, session, interface, "Start"), QDBus::Block, 5000);
  if (started.type() != QDBusMessage::ReplyMessage) return -1;
  QDBusMessage connect =
      QDBusMessage::createMethodCall(service, session, interface, "ConnectToEIS");
  connect.setArguments({QVariantMap()});
  const QDBusMessage socket = bus_->call(connect, QDBus::Block, 5000);
  if (socket.type() != QDBusMessage::ReplyMessage || socket.arguments().isEmpty()) return -1;
  const auto descriptor = socket.arguments()[0].value<QDBusUnixFileDescriptor>();
  if (!descriptor.isValid()) return -1;
  // The QDBusUnixFileDescriptor closes its own descriptor when it goes out of scope, so the caller
  // gets a duplicate and has to close it. A failed fcntl returns -1, the same value as the other
  // failures.
  return fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

std::string GnomeDesktop::Logs() const {
  std::string text;
  for (const std::string& log : logs_) {
    text += "\n--- " + std::filesystem::path(log).filename().string() + "\n" + Tail(log, 1500);
  }
  return text;
}

// Lets go of the bus connection first, then ends the processes, and removes the folder last, when
// nothing is left writing into it. Also works on a desktop that was only partly started, as each
// step checks its own field.
void GnomeDesktop::Stop() {
  bus_.reset();
  if (!connection_name_.empty())
    QDBusConnection::disconnectFromBus(QString::fromStdString(connection_name_));
  // With group_ at 0, kill(-group_, ...) would signal the test program's own process group.
  if (group_ > 0) {
    kill(-group_, SIGTERM);
    const auto start = Clock::now();
    // Our own children are reaped here; what the bus started is ended by the same signal.
    while (SecondsSince(start) < 3) {
      bool anyLeft = false;
      for (pid_t& child : children_) {
        if (child <= 0) continue;
        // A reaped child is set to 0, so that neither this loop nor the final wait asks for its
        // process id again.
        if (waitpid(child, nullptr, WNOHANG) == child)
          child = 0;
        else
          anyLeft = true;
      }
      // Signal 0 delivers nothing and only tells whether the group still has members. This keeps
      // the loop waiting for programs the bus started, which are not in children_.
      if (!anyLeft && kill(-group_, 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-group_, SIGKILL);
    // These waits block, but SIGKILL cannot be caught or ignored, so they end, and no zombies
    // remain.
    for (pid_t child : children_)
      if (child > 0) waitpid(child, nullptr, 0);
    group_ = 0;
  }
  children_.clear();
  if (!folder_.empty()) {
    // This form of remove_all reports errors through its argument; an exception thrown here would
    // leave the destructor and end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

// The result is destroyed through Desktop's virtual destructor, so dropping the pointer still runs
// GnomeDesktop's Stop.
std::unique_ptr<Desktop> StartGnome(int width, int height, std::string& error, bool withX11) {
  return GnomeDesktop::Start(width, height, error, withX11);
}

}  // namespace tandrel::wayland_e2e
