// The portal sessions against a real GNOME desktop (headless mutter and the desktop portal):
// the user's own motion, sent through mutter's EIS, pushes the pointer into the barrier; the
// remote-desktop choice the user asked to remember lets a session start with no question.
#include <gtest/gtest.h>
#include <libei.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/wayland/PortalInputCapture.h"
#include "platform/linux/wayland/PortalRemoteDesktop.h"
#include "wayland-e2e/support/GnomeDesktop.h"

namespace tandrel::wayland_e2e {
namespace {

using platform::wayland::InputCaptureHandlers;
using platform::wayland::InputCaptureSession;
using platform::wayland::PortalActivation;
using platform::wayland::PortalEdge;
using platform::wayland::RemoteDesktopSession;
using Clock = std::chrono::steady_clock;

// Drives input capture and remote desktop sessions step by step, with the test standing in for the
// user's hand and for the receiver of captured input. One desktop serves the whole suite, while
// each test gets its own bus connection. Session calls answer through callbacks, so Step turns one
// into an error string, with Await running the Qt loop until the answer is there. EiPeer wraps
// either end of an EIS socket, and its events are handled only when a wait is given that peer. A
// test therefore passes its live peers to the waits that depend on them.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// One libei context on an EIS socket, dispatched from the test's waits.
class EiPeer {
 public:
  // Takes over the descriptor. A negative one or a failed setup leaves ei_ null, since ei_unref
  // returns null, and Ok() then tells the test. The name is set before the backend because it is
  // sent while connecting.
  EiPeer(bool sender, int fd) {
    ei_ = sender ? ei_new_sender(nullptr) : ei_new_receiver(nullptr);
    ei_configure_name(ei_, sender ? "tandrel-test-user" : "tandrel-test-capture");
    if (fd < 0 || ei_setup_backend_fd(ei_, fd) != 0) {
      if (fd >= 0) close(fd);
      ei_ = ei_unref(ei_);
    }
  }
  ~EiPeer() {
    // The device references go before the context they belong to. The pointers in resumed_ and
    // emulating_ are borrowed from devices_ and need no unref.
    for (ei_device* device : devices_) ei_device_unref(device);
    if (ei_) ei_unref(ei_);
  }
  bool Ok() const { return ei_ != nullptr; }
  bool Disconnected() const { return disconnected_; }

  void Dispatch() {
    if (!ei_) return;
    ei_dispatch(ei_);
    // Empties the whole queue, since one dispatch can bring several events. Each event is owned
    // here and must be unreferenced, after the switch has used what it points to.
    while (ei_event* event = ei_get_event(ei_)) {
      switch (ei_event_get_type(event)) {
        case EI_EVENT_SEAT_ADDED:
          // The server offers no devices on a seat until capabilities are bound, so without this
          // Device() would return null for good. The null ends the argument list.
          ei_seat_bind_capabilities(ei_event_get_seat(event), EI_DEVICE_CAP_POINTER,
                                    EI_DEVICE_CAP_POINTER_ABSOLUTE, EI_DEVICE_CAP_KEYBOARD,
                                    EI_DEVICE_CAP_BUTTON, EI_DEVICE_CAP_SCROLL, nullptr);
          break;
        case EI_EVENT_DEVICE_ADDED:
          // The event's device pointer is only borrowed, so a reference is kept to let it outlive
          // the event.
          devices_.push_back(ei_device_ref(ei_event_get_device(event)));
          break;
        case EI_EVENT_DEVICE_RESUMED:
          // A device may send input only once resumed, so Device() searches this list and not
          // devices_. The reference taken when the device was added keeps the pointer valid.
          resumed_.push_back(ei_event_get_device(event));
          break;
        case EI_EVENT_DISCONNECT:
          disconnected_ = true;
          break;
        default:
          break;
      }
      ei_event_unref(event);
    }
  }

  // A resumed device with this capability, emulating from now on; null while there is none.
  ei_device* Device(ei_device_capability capability) {
    for (ei_device* device : resumed_) {
      if (!ei_device_has_capability(device, capability)) continue;
      // The insert succeeds only the first time, so asking repeatedly from a wait does not start
      // emulation again. Each start gets a higher sequence number. Emulating is for sender
      // contexts, so this is not for a capture receiver.
      if (emulating_.insert(device).second) ei_device_start_emulating(device, ++sequence_);
      return device;
    }
    return nullptr;
  }

  // Closes a group of events with a timestamp; motion sent before it takes effect only with the
  // frame.
  void Frame(ei_device* device) { ei_device_frame(device, ei_now(ei_)); }
  int Fd() const { return ei_ ? ei_get_fd(ei_) : -1; }

 private:
  ei* ei_ = nullptr;
  std::vector<ei_device*> devices_;
  std::vector<ei_device*> resumed_;
  std::set<ei_device*> emulating_;
  std::uint32_t sequence_ = 0;
  bool disconnected_ = false;
};

class GnomePortalE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QCoreApplication::instance()) {
      // QCoreApplication keeps references to argc and argv, so they must live as long as it does,
      // hence the statics.
      static int argc = 1;
      static char name[] = "tandrel_wayland_e2e";
      static char* argv[] = {name, nullptr};
      static QCoreApplication app(argc, argv);
    }
    std::string error;
    // Started once for all tests here, as a raw pointer that TearDownTestSuite deletes. A failed
    // start leaves it null, and SetUp then fails each test with the saved error.
    desktop_ = GnomeDesktop::Start(kWidth, kHeight, error).release();
    start_error_ = new std::string(error);
    if (desktop_)
      std::cout << "GNOME desktop up in " << desktop_->StartSeconds() << " s" << std::endl;
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
    delete start_error_;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr) << *start_error_;
    static int count = 0;
    // Qt hands back an existing connection when a name is used twice, so each test counts up to a
    // new name and shares no connection with an earlier one.
    name_ = QStringLiteral("tandrel-portal-test-%1").arg(++count);
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(desktop_->BusAddress()), name_));
    ASSERT_TRUE(bus_->isConnected());
  }
  void TearDown() override {
    // The test's own handle goes first, because a connection closes only when its last reference
    // is gone.
    bus_.reset();
    QDBusConnection::disconnectFromBus(name_);
  }

  // Runs the loop (and the EIS peers given) until done says so or the time is up.
  static bool Await(const std::function<bool()>& done, double seconds,
                    std::vector<EiPeer*> peers = {}) {
    const auto start = Clock::now();
    // The condition is checked before the clock, so an answer that came in the last round still
    // counts, and one already there returns without waiting.
    while (!done()) {
      if (std::chrono::duration<double>(Clock::now() - start).count() > seconds) return false;
      std::vector<pollfd> fds;
      for (EiPeer* peer : peers)
        if (peer->Fd() >= 0) fds.push_back({peer->Fd(), POLLIN, 0});
      // Sleeps at most 5 ms. Only EIS sockets wake it early; bus messages wait for processEvents
      // below, which is why the timeout is short. With no peers it is a plain pause.
      poll(fds.data(), fds.size(), 5);
      QCoreApplication::processEvents();
      for (EiPeer* peer : peers) peer->Dispatch();
    }
    return true;
  }

  // Runs one asynchronous step to its end: the error it reported, or a timeout message.
  static std::string Step(const std::function<void(std::function<void(const std::string&)>)>& call,
                          double seconds = 10, std::vector<EiPeer*> peers = {}) {
    std::optional<std::string> result;
    call([&result](const std::string& error) { result = error; });
    // An empty result means success, so callers compare with "". The timeout text differs from
    // that and fails such a check too. A call that answers at once needs no loop at all.
    if (!Await([&] { return result.has_value(); }, seconds, peers)) return "no answer in time";
    return *result;
  }

  static GnomeDesktop* desktop_;
  static std::string* start_error_;
  QString name_;
  std::unique_ptr<QDBusConnection> bus_;
};

GnomeDesktop* GnomePortalE2eTest::desktop_ = nullptr;
std::string* GnomePortalE2eTest::start_error_ = nullptr;

TEST_F(GnomePortalE2eTest,
       UsersMotionIntoTheRightEdgeActivatesAtItsHeightAndReleasePlacesThePointer) {
  std::vector<PortalActivation> activations;
  InputCaptureHandlers handlers;
  handlers.Activated = [&](const PortalActivation& activation) {
    activations.push_back(activation);
  };
  InputCaptureSession capture(*bus_, handlers);
  std::optional<std::string> ended;
  capture.SetEndedHandler([&](const std::string& reason) { ended = reason; });

  ASSERT_EQ(Step([&](auto done) { capture.Create(done); }), "") << desktop_->Logs();
  ASSERT_EQ(Step([&](auto done) { capture.GetZones(done); }), "");
  ASSERT_EQ(capture.Zones().size(), 1u);
  EXPECT_EQ(capture.Zones()[0].width, std::uint32_t(kWidth));
  EXPECT_EQ(capture.Zones()[0].height, std::uint32_t(kHeight));
  ASSERT_EQ(Step([&](auto done) { capture.SetBarrier(PortalEdge::Right, done); }), "");
  // mutter takes the line one past the last pixel.
  EXPECT_EQ(capture.BarrierX(), kWidth);

  int captureFd = -1;
  std::optional<std::string> connectError;
  capture.ConnectToEis([&](int fd, const std::string& error) {
    captureFd = fd;
    connectError = error;
  });
  ASSERT_TRUE(Await([&] { return connectError.has_value(); }, 10));
  ASSERT_EQ(*connectError, "");
  EiPeer captured(false, captureFd);
  ASSERT_TRUE(captured.Ok());
  // The receiver's socket is served during the call too, so its connection can make progress while
  // the portal answers.
  ASSERT_EQ(Step([&](auto done) { capture.Enable(done); }, 10, {&captured}), "");

  EiPeer user(true, desktop_->ConnectUserInput());
  ASSERT_TRUE(user.Ok());
  ei_device* absolute = nullptr;
  ei_device* relative = nullptr;
  // Devices arrive one by one, so both are looked up again each round until neither is null. The
  // absolute one sets a known start, the relative one pushes against the edge.
  ASSERT_TRUE(Await(
      [&] {
        absolute = user.Device(EI_DEVICE_CAP_POINTER_ABSOLUTE);
        relative = user.Device(EI_DEVICE_CAP_POINTER);
        return absolute && relative;
      },
      10, {&user, &captured}));

  // The user puts the pointer at height 300 and pushes it right, a few pixels at a time, until
  // the desktop says it crossed; `pushed` is how far it went.
  auto pushRight = [&](double& pushed) {
    const std::size_t before = activations.size();
    // Gives up after two screen widths, 2560 px or 320 steps. The count includes the step that
    // brought the activation: from x = 1200 the edge is 80 px away, so about 10 steps, and more if
    // the signal arrives late.
    for (pushed = 0; pushed < 2 * kWidth && activations.size() == before; pushed += 8) {
      ei_device_pointer_motion(relative, 8, 0);
      user.Frame(relative);
      // The desktop's word comes over the bus: it is given time to arrive before the next step.
      Await([&] { return activations.size() > before; }, 0.02, {&user, &captured});
    }
    return activations.size() > before;
  };
  ei_device_pointer_motion_absolute(absolute, 1200, 300);
  user.Frame(absolute);
  double pushed = 0;
  ASSERT_TRUE(pushRight(pushed)) << "no activation after " << pushed << " px to the right";
  const PortalActivation first = activations.back();
  ASSERT_TRUE(first.edge.has_value());
  EXPECT_EQ(*first.edge, PortalEdge::Right);
  ASSERT_TRUE(first.cursorY.has_value());
  EXPECT_NEAR(*first.cursorY, 300, 1);
  EXPECT_GE(*first.cursorX, kWidth - 1);
  // From 1200 the edge is 80 px away; the rest of the 200 leaves room for steps sent before the
  // signal arrived.
  EXPECT_LT(pushed, 200) << "the pointer did not start where it was put";

  // Given back at (900, 500): the next crossing is about 380 px away, at height 500.
  ASSERT_EQ(Step([&](auto done) { capture.Release(std::make_pair(900.0, 500.0), done); }, 10,
                 {&user, &captured}),
            "");
  ASSERT_TRUE(pushRight(pushed));
  const PortalActivation second = activations.back();
  // A higher id shows a new crossing, not the first one reported again.
  EXPECT_GT(second.activationId, first.activationId);
  ASSERT_TRUE(second.cursorY.has_value());
  EXPECT_NEAR(*second.cursorY, 500, 1);
  // 1280 - 900 is 380, which takes 48 steps of 8, or 384. The margin of 40 allows about four late
  // steps, yet would show a pointer still at the edge or back at 1200.
  EXPECT_NEAR(pushed, kWidth - 900, 40);
  EXPECT_FALSE(ended.has_value()) << *ended;
}

TEST_F(GnomePortalE2eTest, RemoteDesktopStartsWithoutAQuestionFromTheRememberedChoice) {
  // The choice the user asked GNOME to remember: no question, and a token for the next time.
  RemoteDesktopSession first(*bus_);
  const auto start = Clock::now();
  // A question would go unanswered here, so it would show as Step's timeout text after 5 seconds.
  ASSERT_EQ(Step([&](auto done) { first.Open(desktop_->RememberedRemoteDesktopToken(), done); }, 5),
            "");
  std::cout << "remote desktop started from the remembered choice in "
            << std::chrono::duration<double>(Clock::now() - start).count() * 1000 << " ms"
            << std::endl;
  EXPECT_EQ(first.Devices(), 3u);
  const std::string token = first.RestoreToken();
  ASSERT_FALSE(token.empty());
  first.Close();

  // The second time, with the token the first Start returned.
  RemoteDesktopSession second(*bus_);
  ASSERT_EQ(Step([&](auto done) { second.Open(token, done); }, 5), "");
  EXPECT_FALSE(second.RestoreToken().empty());
  int fd = -1;
  std::optional<std::string> connectError;
  second.ConnectToEis([&](int socket, const std::string& error) {
    fd = socket;
    connectError = error;
  });
  ASSERT_TRUE(Await([&] { return connectError.has_value(); }, 10));
  ASSERT_EQ(*connectError, "");
  EiPeer sender(true, fd);
  ASSERT_TRUE(sender.Ok());
  // Looking up the devices also starts emulation on them, so this needs them resumed and not
  // merely announced.
  ASSERT_TRUE(Await(
      [&] { return sender.Device(EI_DEVICE_CAP_KEYBOARD) && sender.Device(EI_DEVICE_CAP_POINTER); },
      10, {&sender}))
      << "the remote desktop's EIS gave no keyboard and pointer";

  // Without a token GNOME asks, and no one answers here: Start stays open.
  RemoteDesktopSession asking(*bus_);
  ASSERT_EQ(Step([&](auto done) { asking.Create(done); }), "");
  ASSERT_EQ(Step([&](auto done) { asking.SelectDevices("", done); }), "");
  // The expected text is Step's own timeout message: the pass is that no answer, neither grant nor
  // error, comes within 2 seconds.
  EXPECT_EQ(Step([&](auto done) { asking.Start(done); }, 2), "no answer in time");
}

TEST_F(GnomePortalE2eTest, EachSessionReportsItsEndOnceWhenThePortalGoes) {
  InputCaptureSession capture(*bus_, InputCaptureHandlers{});
  RemoteDesktopSession remote(*bus_);
  // Lists rather than flags, so that a second report of the same end would show.
  std::vector<std::string> captureEnds, remoteEnds;
  capture.SetEndedHandler([&](const std::string& reason) { captureEnds.push_back(reason); });
  remote.SetEndedHandler([&](const std::string& reason) { remoteEnds.push_back(reason); });
  ASSERT_EQ(Step([&](auto done) { capture.Create(done); }), "");
  ASSERT_EQ(
      Step([&](auto done) { remote.Open(desktop_->RememberedRemoteDesktopToken(), done); }, 5), "");

  QDBusMessage ask =
      QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID");
  ask.setArguments({QStringLiteral("org.freedesktop.portal.Desktop")});
  const QDBusReply<uint> portal = bus_->call(ask);
  // Must stop the test before the kill: an invalid reply holds 0, and kill with pid 0 would signal
  // the test's own process group.
  ASSERT_TRUE(portal.isValid());
  // SIGKILL leaves the portal no chance to close its sessions, so their end has to be noticed from
  // its name leaving the bus. The desktop is shared, so a test added after this one would meet a
  // portal that had been killed.
  ASSERT_EQ(kill(pid_t(portal.value()), SIGKILL), 0);

  ASSERT_TRUE(Await([&] { return !captureEnds.empty() && !remoteEnds.empty(); }, 10));
  // The condition never holds, so this always runs the loop for the full 0.3 seconds; its false
  // result is expected and ignored.
  Await([] { return false; }, 0.3);  // room for a second report, which must not come
  EXPECT_EQ(captureEnds, std::vector<std::string>{"the desktop portal left the session bus"});
  EXPECT_EQ(remoteEnds, std::vector<std::string>{"the desktop portal left the session bus"});
  EXPECT_FALSE(capture.IsOpen());
  // An ended session must still answer a call with an error; silence would show as the timeout
  // text instead.
  EXPECT_EQ(Step([&](auto done) { capture.Enable(done); }),
            "Turning on the input capture: no input capture session");
}

}  // namespace
}  // namespace tandrel::wayland_e2e
