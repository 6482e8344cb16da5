// The KDE test desktop itself: it comes up headless with its portal, the user's own input
// reaches an ordinary window, and the desktop's questions are answered as a user would once.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QObject>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "wayland-e2e/support/KdeDesktop.h"
#include "wayland-e2e/support/ProbeWindow.h"
#include "wayland-e2e/support/UserInput.h"

using namespace std::chrono_literals;
using tandrel::wayland_e2e::KdeDesktop;
using tandrel::wayland_e2e::ProbeWindow;
using tandrel::wayland_e2e::UserInput;

// One signal of the portal caught on the test's bus connection: a request's Response, or
// the input-capture session's Activated.
class PortalSignal : public QObject {
  Q_OBJECT

 public:
  std::optional<uint> response;
  QVariantMap results;
  std::optional<QVariantMap> activated;

 public slots:
  void Response(uint code, const QVariantMap& values) {
    response = code;
    results = values;
  }
  void Activated(const QDBusObjectPath&, const QVariantMap& options) { activated = options; }
};

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
const char* const kPortal = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";

template <typename Done>
bool PumpUntil(Done done, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(2000);
  }
  return true;
}

class KdeDesktopE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "tandrel_wayland_e2e";
      static char* argv[] = {name, nullptr};
      application_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    std::string error;
    desktop_ = KdeDesktop::Start(kWidth, kHeight, error);
    ASSERT_TRUE(desktop_) << error;
    std::cout << "KDE desktop up in " << desktop_->StartupTime().count() << " ms" << std::endl;
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(desktop_->BusAddress()), "kde-desktop-test"));
    ASSERT_TRUE(bus_->isConnected());
  }

  void TearDown() override {
    if (bus_) QDBusConnection::disconnectFromBus("kde-desktop-test");
    bus_.reset();
    desktop_.reset();
  }

  QDBusMessage Portal(const QString& interface, const QString& method, const QVariantList& arguments,
                      const char* path = kPortalPath) {
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, path, interface, method);
    call.setArguments(arguments);
    return bus_->call(call, QDBus::Block, 10000);
  }

  uint Version(const QString& interface) {
    QDBusMessage reply = Portal("org.freedesktop.DBus.Properties", "Get", {interface, QString("version")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
    return qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant().toUInt();
  }

  // Calls a portal method that answers through a Request, and waits for the answer.
  // The options are the last argument unless `optionsAt` says where; while it waits,
  // `meanwhile` runs every few tenths of a second (the user answering a question, say).
  std::optional<uint> Request(const QString& interface, const QString& method, QVariantList arguments,
                              QVariantMap& results, std::chrono::milliseconds timeout = 10s, int optionsAt = -1,
                              const std::function<void()>& meanwhile = {}) {
    const QString token = QString("t%1").arg(++requests_);
    QString sender = bus_->baseService().mid(1);
    sender.replace('.', '_');
    const QString requestPath = QString("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    PortalSignal answer;
    bus_->connect(kPortal, requestPath, "org.freedesktop.portal.Request", "Response", &answer,
                  SLOT(Response(uint, QVariantMap)));
    const int at = optionsAt < 0 ? static_cast<int>(arguments.size()) - 1 : optionsAt;
    QVariantMap options = arguments[at].toMap();
    options.insert("handle_token", token);
    arguments[at] = options;
    QDBusMessage reply = Portal(interface, method, arguments);
    if (reply.type() != QDBusMessage::ReplyMessage) {
      ADD_FAILURE() << method.toStdString() << ": " << reply.errorMessage().toStdString();
      return std::nullopt;
    }
    QElapsedTimer waited;
    waited.start();
    while (!answer.response && waited.elapsed() < timeout.count()) {
      if (meanwhile) meanwhile();
      PumpUntil([&] { return answer.response.has_value(); }, 300ms);
    }
    bus_->disconnect(kPortal, requestPath, "org.freedesktop.portal.Request", "Response", &answer,
                     SLOT(Response(uint, QVariantMap)));
    results = answer.results;
    return answer.response;
  }

  std::unique_ptr<QCoreApplication> application_;
  std::unique_ptr<KdeDesktop> desktop_;
  std::unique_ptr<QDBusConnection> bus_;
  int requests_ = 0;
};

bool IsAxis(const std::string& line, char axis, double& value) {
  char which = 0;
  return std::sscanf(line.c_str(), "axis %c %lf", &which, &value) == 2 && which == axis;
}

TEST_F(KdeDesktopE2eTest, ComesUpWithItsPortalAnsweringForInputCaptureAndRemoteDesktop) {
  EXPECT_EQ(desktop_->Name(), "KDE");
  EXPECT_GE(Version("org.freedesktop.portal.InputCapture"), 1u);
  EXPECT_GE(Version("org.freedesktop.portal.RemoteDesktop"), 2u);  // 2 and later hand out EIS sockets

  // Ended, it leaves no process behind.
  const pid_t group = desktop_->ProcessGroup();
  ASSERT_GT(group, 0);
  EXPECT_EQ(kill(-group, 0), 0);
  QDBusConnection::disconnectFromBus("kde-desktop-test");
  bus_.reset();
  desktop_.reset();
  EXPECT_EQ(kill(-group, 0), -1) << "a process of the desktop was left running";
}

TEST_F(KdeDesktopE2eTest, TheUsersInputMovesThePointerOverTheProbeWindowAndTypesKeys) {
  ProbeWindow probe(*desktop_);
  ASSERT_TRUE(probe.Started());
  ASSERT_GE(probe.WaitFor("ready", 10s), 0) << probe.Transcript() << desktop_->Log();
  UserInput user(desktop_->ConnectUserInput());
  ASSERT_TRUE(user.Connected()) << user.Error();
  ASSERT_TRUE(user.HasAbsolutePointer());

  // Placed, then moved relative to there: the window sees both positions exactly.
  ASSERT_TRUE(user.MoveTo(200, 150));
  const auto at = [](int x, int y) {
    return [x, y](const std::string& line) {
      return line == "enter " + std::to_string(x) + " " + std::to_string(y) ||
             line == "motion " + std::to_string(x) + " " + std::to_string(y);
    };
  };
  ASSERT_GE(probe.WaitFor(at(200, 150), 5s), 0) << probe.Transcript();
  size_t mark = probe.LineCount();
  ASSERT_TRUE(user.Move(10, -5));
  ASSERT_GE(probe.WaitFor(at(210, 145), 5s, mark), 0) << probe.Transcript();

  mark = probe.LineCount();
  ASSERT_TRUE(user.Button(BTN_LEFT, true));
  ASSERT_TRUE(user.Button(BTN_LEFT, false));
  EXPECT_GE(probe.WaitFor("button 272 down", 5s, mark), 0) << probe.Transcript();
  EXPECT_GE(probe.WaitFor("button 272 up", 5s, mark), 0) << probe.Transcript();

  for (const auto& [steps, axis, sign] : {std::tuple{0, 'v', 1}, std::tuple{0, 'v', -1}, std::tuple{1, 'h', 1}}) {
    mark = probe.LineCount();
    ASSERT_TRUE(axis == 'v' ? user.Scroll(0, sign) : user.Scroll(steps, 0));
    double value = 0;
    EXPECT_GE(probe.WaitFor([&](const std::string& line) { return IsAxis(line, axis, value) && value * sign > 0; },
                            5s, mark),
              0)
        << "axis " << axis << " " << sign << "\n" << probe.Transcript();
  }

  // The click gave the window the keyboard; each key is seen going down and up, and is held
  // only in between.
  ASSERT_GE(probe.WaitFor("keyboard-enter", 5s), 0) << probe.Transcript();
  for (unsigned key : {KEY_A, KEY_Z, KEY_1, KEY_ENTER, KEY_LEFTSHIFT, KEY_F1, KEY_SPACE}) {
    mark = probe.LineCount();
    ASSERT_TRUE(user.Key(key, true));
    ASSERT_GE(probe.WaitFor("key " + std::to_string(key) + " down", 5s, mark), 0) << probe.Transcript();
    EXPECT_EQ(probe.HeldKeys(), std::set<unsigned>{key});
    ASSERT_TRUE(user.Key(key, false));
    ASSERT_GE(probe.WaitFor("key " + std::to_string(key) + " up", 5s, mark), 0) << probe.Transcript();
    EXPECT_TRUE(probe.HeldKeys().empty());
  }
}

TEST_F(KdeDesktopE2eTest, ARemoteDesktopSessionStartsWithNoQuestionAndHandsOutAnEisSocket) {
  QVariantMap results;
  auto created = Request("org.freedesktop.portal.RemoteDesktop", "CreateSession",
                         {QVariantMap{{"session_handle_token", "rd"}}}, results);
  ASSERT_EQ(created, 0u) << desktop_->Log();
  const QDBusObjectPath session(results.value("session_handle").toString());
  ASSERT_FALSE(session.path().isEmpty());
  auto selected = Request("org.freedesktop.portal.RemoteDesktop", "SelectDevices",
                          {QVariant::fromValue(session), QVariantMap{{"types", 3u}}}, results);
  ASSERT_EQ(selected, 0u);
  // With a question on screen no answer would come: the stored permission answers it.
  QElapsedTimer timer;
  timer.start();
  auto started = Request("org.freedesktop.portal.RemoteDesktop", "Start",
                         {QVariant::fromValue(session), QString(""), QVariantMap{}}, results, 5s);
  ASSERT_EQ(started, 0u) << desktop_->Log();
  std::cout << "RemoteDesktop Start answered in " << timer.elapsed() << " ms" << std::endl;
  EXPECT_EQ(results.value("devices").toUInt() & 3u, 3u);

  QDBusMessage eis = Portal("org.freedesktop.portal.RemoteDesktop", "ConnectToEIS",
                            {QVariant::fromValue(session), QVariantMap{}});
  ASSERT_EQ(eis.type(), QDBusMessage::ReplyMessage) << eis.errorMessage().toStdString();
  const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(eis.arguments().value(0));
  ASSERT_TRUE(descriptor.isValid());
  // The socket is a real EIS: a sender on it gets the session's pointer and keyboard.
  UserInput remote(dup(descriptor.fileDescriptor()));
  EXPECT_TRUE(remote.Connected()) << remote.Error();
}




// The input-capture question comes up at every new session on this desktop. The test answers
// it as the user does, through the desktop's own input: the question takes the keyboard (the
// probe window loses it) and Return allows.
TEST_F(KdeDesktopE2eTest, TheInputCaptureQuestionIsAnsweredAndItsBarrierFiresOnTheUsersMotion) {
  ProbeWindow probe(*desktop_);
  ASSERT_GE(probe.WaitFor("ready", 10s), 0) << probe.Transcript();
  UserInput user(desktop_->ConnectUserInput());
  ASSERT_TRUE(user.Connected()) << user.Error();
  // A window that was only just mapped may miss the first move: the move is made again
  // until the window has the pointer at that spot (entered there, or entered where the
  // pointer stood as the window came up and then moved there).
  bool entered = false;
  for (int attempt = 0; attempt < 20 && !entered; ++attempt) {
    ASSERT_TRUE(user.MoveTo(100, 100));
    entered = probe.WaitFor([](const std::string& line) { return line == "enter 100 100" || line == "motion 100 100"; },
                            500ms) >= 0;
  }
  ASSERT_TRUE(entered) << probe.Transcript();
  ASSERT_TRUE(user.Button(BTN_LEFT, true));
  ASSERT_TRUE(user.Button(BTN_LEFT, false));
  ASSERT_GE(probe.WaitFor("keyboard-enter", 5s), 0) << probe.Transcript();

  bool asked = false;
  QVariantMap results;
  auto created = Request(
      "org.freedesktop.portal.InputCapture", "CreateSession",
      {QString(""), QVariantMap{{"session_handle_token", "ic"}, {"capabilities", 3u}}}, results, 10s, -1, [&] {
        // Return again until the answer comes: the dialog may take the keyboard a moment
        // before its buttons listen.
        if (!asked) asked = probe.WaitFor("keyboard-leave", 5s) >= 0;
        if (!asked) return;
        user.Key(KEY_ENTER, true);
        user.Key(KEY_ENTER, false);
      });
  ASSERT_TRUE(asked) << "the question did not take the keyboard\n" << probe.Transcript() << desktop_->Log();
  ASSERT_EQ(created, 0u) << desktop_->Log();
  EXPECT_EQ(results.value("capabilities").toUInt() & 3u, 3u);
  const QDBusObjectPath session = qvariant_cast<QDBusObjectPath>(results.value("session_handle"));
  ASSERT_FALSE(session.path().isEmpty());

  // One zone, the whole screen.
  auto zoned = Request("org.freedesktop.portal.InputCapture", "GetZones", {QVariant::fromValue(session), QVariantMap{}},
                       results);
  ASSERT_EQ(zoned, 0u);
  const uint zoneSet = results.value("zone_set").toUInt();
  const QDBusArgument zonesArgument = qvariant_cast<QDBusArgument>(results.value("zones"));
  std::vector<std::array<int64_t, 4>> zones;
  zonesArgument.beginArray();
  while (!zonesArgument.atEnd()) {
    uint width = 0, height = 0;
    int x = 0, y = 0;
    zonesArgument.beginStructure();
    zonesArgument >> width >> height >> x >> y;
    zonesArgument.endStructure();
    zones.push_back({width, height, x, y});
  }
  zonesArgument.endArray();
  ASSERT_EQ(zones, (std::vector<std::array<int64_t, 4>>{{kWidth, kHeight, 0, 0}}));

  // Barriers as the portal's documentation places them: on the column just past the screen's
  // right edge. The last column inside the screen is no edge to this desktop.
  auto setBarrier = [&](uint id, int x) {
    QDBusArgument position;
    position.beginStructure();
    position << x << 0 << x << kHeight - 1;
    position.endStructure();
    QDBusArgument barriers;
    barriers.beginArray(QMetaType::fromType<QVariantMap>());
    barriers << QVariantMap{{"barrier_id", id}, {"position", QVariant::fromValue(position)}};
    barriers.endArray();
    auto placed = Request("org.freedesktop.portal.InputCapture", "SetPointerBarriers",
                          {QVariant::fromValue(session), QVariantMap{}, QVariant::fromValue(barriers), zoneSet},
                          results, 10s, 1);
    EXPECT_EQ(placed, 0u) << desktop_->Log();
    const QDBusArgument failedArgument = qvariant_cast<QDBusArgument>(results.value("failed_barriers"));
    std::vector<uint> failed;
    failedArgument.beginArray();
    while (!failedArgument.atEnd()) {
      uint failedId = 0;
      failedArgument >> failedId;
      failed.push_back(failedId);
    }
    failedArgument.endArray();
    return failed;
  };
  EXPECT_EQ(setBarrier(2, kWidth - 1), std::vector<uint>{2});
  EXPECT_EQ(setBarrier(1, kWidth), std::vector<uint>{});

  PortalSignal signal;
  bus_->connect(kPortal, kPortalPath, "org.freedesktop.portal.InputCapture", "Activated", &signal,
                SLOT(Activated(QDBusObjectPath, QVariantMap)));
  QDBusMessage eis = Portal("org.freedesktop.portal.InputCapture", "ConnectToEIS",
                            {QVariant::fromValue(session), QVariantMap{}});
  ASSERT_EQ(eis.type(), QDBusMessage::ReplyMessage) << eis.errorMessage().toStdString();
  QDBusMessage enabled = Portal("org.freedesktop.portal.InputCapture", "Enable",
                                {QVariant::fromValue(session), QVariantMap{}});
  ASSERT_EQ(enabled.type(), QDBusMessage::ReplyMessage) << enabled.errorMessage().toStdString();

  // The user's pointer runs into the right edge: the capture starts there.
  ASSERT_TRUE(user.MoveTo(kWidth - 20, 300));
  for (int step = 0; step < 10 && !signal.activated; ++step) {
    ASSERT_TRUE(user.Move(10, 0));
    PumpUntil([&] { return signal.activated.has_value(); }, 100ms);
  }
  ASSERT_TRUE(PumpUntil([&] { return signal.activated.has_value(); }, 5s)) << probe.Transcript() << desktop_->Log();
  const QVariantMap& activated = *signal.activated;
  EXPECT_TRUE(activated.contains("activation_id"));
  double cursorX = -1, cursorY = -1;
  const QDBusArgument cursor = qvariant_cast<QDBusArgument>(activated.value("cursor_position"));
  cursor.beginStructure();
  cursor >> cursorX >> cursorY;
  cursor.endStructure();
  // Where the pointer would have gone: at or past the barrier, at the height it crossed.
  EXPECT_GE(cursorX, kWidth - 1);
  EXPECT_NEAR(cursorY, 300, 1.0);
  std::cout << "Activated with:";
  for (auto entry = activated.begin(); entry != activated.end(); ++entry) std::cout << " " << entry.key().toStdString();
  std::cout << " at " << cursorX << "," << cursorY << std::endl;
  // This desktop names no barrier in Activated: a client tells the edge from the position.
  EXPECT_FALSE(activated.contains("barrier_id"));

  // Captured: the user's keys no longer reach the window under the pointer...
  size_t mark = probe.LineCount();
  ASSERT_TRUE(user.Key(KEY_B, true));
  ASSERT_TRUE(user.Key(KEY_B, false));
  EXPECT_LT(probe.WaitFor("key 48 down", 1s, mark), 0) << probe.Transcript();
  // ...and once released in the middle of the screen they do again.
  QDBusArgument middle;
  middle.beginStructure();
  middle << double(kWidth / 2) << 300.0;
  middle.endStructure();
  QDBusMessage released =
      Portal("org.freedesktop.portal.InputCapture", "Release",
             {QVariant::fromValue(session), QVariantMap{{"activation_id", activated.value("activation_id")},
                                                        {"cursor_position", QVariant::fromValue(middle)}}});
  ASSERT_EQ(released.type(), QDBusMessage::ReplyMessage) << released.errorMessage().toStdString();
  mark = probe.LineCount();
  int moved = -1;
  for (int step = 0; step < 20 && moved < 0; ++step) {
    ASSERT_TRUE(user.Move(-1, 0));
    moved = probe.WaitFor([](const std::string& line) { return line.rfind("motion ", 0) == 0; }, 100ms, mark);
  }
  ASSERT_GE(moved, 0) << probe.Transcript();
  // The pointer comes back where Release put it, not where it left.
  int backX = -1, backY = -1;
  ASSERT_EQ(std::sscanf(probe.Lines()[moved].c_str(), "motion %d %d", &backX, &backY), 2);
  EXPECT_NEAR(backX, kWidth / 2, 20) << probe.Lines()[moved];
  EXPECT_EQ(backY, 300);
  ASSERT_TRUE(user.Key(KEY_B, true));
  ASSERT_TRUE(user.Key(KEY_B, false));
  EXPECT_GE(probe.WaitFor("key 48 down", 5s, mark), 0) << probe.Transcript();
}

}  // namespace

#include "KdeDesktopE2eTest.moc"
