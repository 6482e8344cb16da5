// The Wayland backend, composed: the desktop's input-capture session gives this computer's
// input away at the facing edge, its remote-desktop session takes the peer's input in, both
// over libei; the shade is a window of ours; the clipboard goes through the session's X
// server where it has one.
//
// The order of a crossing out: the desktop's barrier fires (Activated) -> the application
// is told the edge and height -> it switches and shows the shade -> the captured events
// become records. Back: the peer's hand-over names the entry height (EnterAt) -> the shade
// hides -> the capture is released with the pointer put there.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/Backend.h"
#include "platform/linux/wayland/DataControlClipboard.h"
#include "platform/linux/wayland/EiCapture.h"
#include "platform/linux/wayland/EiInjector.h"
#include "platform/linux/wayland/PortalInputCapture.h"
#include "platform/linux/wayland/PortalRemoteDesktop.h"
#include "platform/linux/wayland/RestoreToken.h"
#include "platform/linux/wayland/WaylandShade.h"
#include "platform/linux/x11/X11Clipboard.h"
#include "wire/MouseRecord.h"
#include "wire/PointerRecord.h"

namespace tandrel::platform::wayland {

namespace {

constexpr const char* PortalService = "org.freedesktop.portal.Desktop";
// How soon a session the desktop ended is asked for again, and how often while its portal
// is away.
constexpr int ReopenAfterMs = 2000;
constexpr int LateWatchEndMs = 500;
// How far the pointer is pushed into the barrier again after the peer's keys were let go.
constexpr double NudgePixels = 4;
constexpr int NudgeLatestMs = 300;
// Where the pointer enters, in the records' absolute units, as on X11: 256 inside the edge.
constexpr std::int32_t EntryLeft = 256;
constexpr std::int32_t EntryRight = 65279;
// The keyboard's repeat where the desktop does not tell it: the usual default.
constexpr int RepeatDelayMs = 500;
constexpr int RepeatIntervalMs = 30;

// A clipboard that holds nothing and takes nothing: the desktop lets no program in the
// background read or fill its clipboard.
class NoClipboard final : public Clipboard {
 public:
  explicit NoClipboard(EventLoop& loop) : loop_(loop) {}
  std::uint32_t SequenceNumber() override { return 0; }
  void ReadOffer(std::function<void(bool, ClipboardOffer)> done) override {
    loop_.Post([done = std::move(done)] { done(true, ClipboardOffer{}); });
  }
  void ReadData(std::vector<ClipboardFormat>, std::uint64_t, std::function<void(ClipboardRead)> done) override {
    loop_.Post([done = std::move(done)] { done(ClipboardRead{true, false, {}}); });
  }
  void Write(std::vector<ClipboardData>) override {}
  void SetChangeHandler(std::function<void()>) override {}
  std::uint32_t RegisterFormat(const std::string& name) override {
    // Stable numbers above 1023, as the interface promises.
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return static_cast<std::uint32_t>(1024 + i);
    names_.push_back(name);
    return static_cast<std::uint32_t>(1024 + names_.size() - 1);
  }

 private:
  EventLoop& loop_;
  std::vector<std::string> names_;
};

Edge EdgeOfPortal(PortalEdge edge) { return edge == PortalEdge::Left ? Edge::Left : Edge::Right; }
PortalEdge PortalOfEdge(Edge edge) { return edge == Edge::Left ? PortalEdge::Left : PortalEdge::Right; }

class WaylandDesk final : public InputDesk {
 public:
  WaylandDesk(linux_desktop::BackendNeeds needs, WaylandShade& shade, std::function<void(const std::string&)> log)
      : needs_(std::move(needs)),
        shade_(shade),
        log_(std::move(log)),
        bus_(QDBusConnection::sessionBus()) {
    shade_.SetHiddenHandler([this] { EndCapture(); });
  }

  ~WaylandDesk() override {
    injector_.ReleaseAll();
    if (capture_ != nullptr) capture_->Close();
    if (remote_ != nullptr) remote_->Close();
  }

  void Start() {
    OpenRemoteDesktop();
    OpenInputCapture();
  }

  // The pointer's position is the desktop's own under Wayland.
  bool PointerPosition(int&, int&) override { return false; }
  void SetPointerPosition(int x, int y) override {
    const Rect desk = needs_.system.VirtualDesktop();
    if (desk.width <= 1 || desk.height <= 1) return;
    const auto scale = [](int offset, int span) {
      return static_cast<std::int32_t>(static_cast<std::int64_t>(offset) * 65535 / (span - 1));
    };
    injector_.InjectMouse(wire::MouseRecord{
        wire::MouseEventMove | wire::MouseEventVirtualDesk | wire::MouseEventAbsolute,
        scale(x - desk.left, desk.width), scale(y - desk.top, desk.height), 0});
  }
  std::vector<bool> KeysDown(const std::vector<std::uint8_t>& virtualKeys) override {
    std::vector<bool> down = injector_.KeysDown(virtualKeys);
    const std::vector<bool> own = receiver_.KeysDown(virtualKeys);
    for (std::size_t i = 0; i < down.size() && i < own.size(); ++i) down[i] = down[i] || own[i];
    return down;
  }
  void InjectKey(const wire::KeyRecord& key) override { injector_.InjectKey(key); }
  void InjectCharacter(char32_t character) override { injector_.InjectCharacter(character); }
  void InjectMouse(const wire::MouseRecord& mouse) override { injector_.InjectMouse(mouse); }
  bool StartCapture(std::function<void(const RawInput&)> onInput) override {
    if (!active_) return false;
    onInput_ = std::move(onInput);
    return true;
  }
  void StopCapture() override { onInput_ = nullptr; }
  bool KeyRepeat(int& delayMs, int& intervalMs) override {
    delayMs = RepeatDelayMs;
    intervalMs = RepeatIntervalMs;
    return true;
  }
  void WatchPointer(std::function<void()>) override {}

  bool ReportsEdges() const override { return true; }
  void WatchEdges(const EdgeWatch& edges, std::function<bool(Edge, int)> reached) override {
    reached_ = std::move(reached);
    const bool any = reached_ && (edges.left || edges.right);
    std::optional<Edge> wanted;
    if (any) wanted = edges.right ? Edge::Right : Edge::Left;
    if (any && edges.left && edges.right && !saidOneEdge_) {
      saidOneEdge_ = true;
      log_("Under Wayland only the right edge hands the input over while clients stand on both sides");
    }
    if (wanted == watchedEdge_ && !barrierDue_) return;
    watchedEdge_ = wanted;
    ApplyBarrier();
  }
  void EnterAt(Edge edge, std::int32_t y) override {
    const Rect desk = needs_.system.VirtualDesktop();
    if (active_) {
      // The capture's end puts the pointer here.
      const double x = edge == Edge::Left ? desk.left + 10 : desk.left + desk.width - 11;
      double py = lastCursorY_;
      if (y != wire::NoHeight && desk.height > 1)
        py = desk.top + static_cast<double>(y) * (desk.height - 1) / 65535.0;
      releaseAt_ = std::make_pair(x, py);
      return;
    }
    if (y == wire::NoHeight) return;  // the pointer's own height is the desktop's secret
    injector_.InjectMouse(wire::MouseRecord{
        wire::MouseEventMove | wire::MouseEventVirtualDesk | wire::MouseEventAbsolute,
        edge == Edge::Left ? EntryLeft : EntryRight, y, 0});
  }

 private:
  // The remote-desktop side: the peer's input arrives through it. The desktop asks once;
  // its answer is kept as a restore token beside the settings.
  void OpenRemoteDesktop() {
    remote_ = std::make_unique<RemoteDesktopSession>(bus_);
    remote_->SetEndedHandler([this](const std::string& reason) {
      log_("The desktop ended the remote-desktop session: " + reason);
      injector_.ReleaseAll();
      ReopenLater(&WaylandDesk::OpenRemoteDesktop);
    });
    const std::string token = LoadRestoreToken(needs_.system.SettingsFolder());
    remote_->Open(token, [this](const std::string& error) {
      if (!error.empty()) {
        log_("The desktop did not grant control of this computer's mouse and keyboard: " + error);
        return;
      }
      if (!SaveRestoreToken(needs_.system.SettingsFolder(), remote_->RestoreToken()))
        log_("The desktop's remembered choice could not be kept in the settings folder");
      remote_->ConnectToEis([this](int fd, const std::string& failed) {
        if (fd < 0) {
          log_("The desktop gave no input devices: " + failed);
          return;
        }
        injectorWatch_.reset();
        if (!injector_.Connect(fd)) {
          log_("The desktop's input devices could not be used");
          return;
        }
        injectorWatch_ = needs_.loop.WatchSocket(injector_.Fd(), [this] { injector_.Dispatch(); });
        log_("The desktop lets the other computer drive this one's mouse and keyboard");
      });
    });
  }

  // The input-capture side: the desktop tells when the pointer reaches the facing edge and
  // then hands this computer's input over here. It asks every time a session is made.
  void OpenInputCapture() {
    InputCaptureHandlers on;
    on.Activated = [this](const PortalActivation& activation) { Activated(activation); };
    on.Deactivated = [this](std::uint32_t) { CaptureLost(); };
    on.ZonesChanged = [this](const std::string& problem) {
      if (!problem.empty()) log_("The facing edge could not be watched on the new screens: " + problem);
    };
    capture_ = std::make_unique<InputCaptureSession>(bus_, std::move(on));
    capture_->SetEndedHandler([this](const std::string& reason) {
      log_("The desktop ended the input capture: " + reason);
      CaptureLost();
      receiverWatch_.reset();
      receiver_.Disconnect();
      enabled_ = false;
      changing_ = false;
      saidWatching_ = false;
      barrierEdge_.reset();
      ReopenLater(&WaylandDesk::OpenInputCapture);
    });
    capture_->Create([this](const std::string& error) {
      if (!error.empty()) {
        log_("The desktop did not allow this computer's input to be given away: " + error);
        return;
      }
      capture_->ConnectToEis([this](int fd, const std::string& failed) {
        if (fd < 0 || !receiver_.Connect(fd)) {
          log_("The desktop's captured input could not be read: " + failed);
          return;
        }
        receiverWatch_ = needs_.loop.WatchInputSocket(receiver_.Fd(), [this] { receiver_.Dispatch(); });
        capture_->GetZones([this](const std::string& noZones) {
          if (!noZones.empty()) {
            log_("The desktop's screens could not be read: " + noZones);
            return;
          }
          ready_ = true;
          ApplyBarrier();
        });
      });
    });
  }

  // Brings the session in line with the watch: the barrier on the watched edge, the
  // session enabled while there is one. A barrier is changed only while the session is
  // disabled, as the desktops want it.
  void ApplyBarrier() {
    barrierDue_ = !ready_;
    if (!ready_ || capture_ == nullptr || changing_) return;
    if (!watchedEdge_) {
      // While the desktop captures for us the watch ends (the input is away); the capture
      // itself must go on until the input comes back, so the session stays enabled then.
      if (active_ || !enabled_) return;
      enabled_ = false;
      capture_->Disable([](const std::string&) {});
      return;
    }
    if (barrierEdge_ == watchedEdge_) {
      if (!enabled_) Enable();
      return;
    }
    if (enabled_) {
      if (active_) return;  // changed when the capture is over
      enabled_ = false;
      capture_->Disable([](const std::string&) {});
    }
    changing_ = true;
    const Edge edge = *watchedEdge_;
    capture_->SetBarrier(PortalOfEdge(edge), [this, edge](const std::string& error) {
      changing_ = false;
      if (!error.empty()) {
        log_("The desktop refused a barrier on the facing edge: " + error);
        return;
      }
      barrierEdge_ = edge;
      ApplyBarrier();
    });
  }

  void Enable() {
    changing_ = true;
    capture_->Enable([this](const std::string& refused) {
      changing_ = false;
      if (!refused.empty()) {
        log_("The desktop did not start watching the facing edge: " + refused);
        return;
      }
      enabled_ = true;
      if (!saidWatching_) {
        saidWatching_ = true;
        log_("The desktop watches the facing edge for this computer");
      }
      ApplyBarrier();
    });
  }

  void Activated(const PortalActivation& activation) {
    // The peer's pointer, moved here by injected input, reached the edge while the peer
    // still holds a key or a button here: the desktop captures from this moment, so the
    // releases that the switch sends would go to the capture, and the window under the
    // pointer would keep them down. So the capture is let go at once, the releases are
    // sent, and the pointer is nudged into the barrier again, which captures anew with
    // nothing held.
    if (!nudged_ && (!injector_.HeldKeys().empty() || !injector_.HeldButtons().empty())) {
      nudged_ = true;
      const double towards = activation.cursorX && *activation.cursorX < needs_.system.VirtualDesktop().width / 2.0
                                 ? -NudgePixels
                                 : NudgePixels;
      // The desktop lets go a moment after it answers: the releases go once it says the
      // capture is over (or after a while, should it not say so).
      nudge_ = towards;
      capture_->Release(std::nullopt, [this](const std::string& error) {
        if (!error.empty()) {
          nudge_.reset();
          return;
        }
        QTimer::singleShot(NudgeLatestMs, [this] { Nudge(); });
      });
      return;
    }
    nudged_ = false;
    active_ = true;
    releaseAt_.reset();
    if (activation.cursorY) lastCursorY_ = *activation.cursorY;
    std::optional<PortalEdge> edge = activation.edge;
    if (!edge && activation.cursorX) edge = InputCaptureSession::EdgeOf(capture_->Zones(), *activation.cursorX);
    if (!edge && watchedEdge_) edge = PortalOfEdge(*watchedEdge_);
    const int y = activation.cursorY ? static_cast<int>(*activation.cursorY) : 0;
    const bool switched = edge && reached_ && reached_(EdgeOfPortal(*edge), y);
    // Not taken (a transfer runs, the peer went, the band's margin): the pointer goes on here.
    if (!switched && !shade_.IsShown()) EndCapture();
  }

  // The capture let go for the peer's keys is over: they are released where they were
  // pressed, and the pointer goes into the barrier again.
  void Nudge() {
    if (!nudge_) return;
    const double towards = *nudge_;
    nudge_.reset();
    injector_.ReleaseAll();
    injector_.InjectMouse(wire::MouseRecord{wire::MouseEventMove, static_cast<std::int32_t>(towards), 0, 0});
  }

  void EndCapture() {
    onInput_ = nullptr;
    if (!active_) return;
    active_ = false;
    std::optional<std::pair<double, double>> at = releaseAt_;
    releaseAt_.reset();
    if (capture_ != nullptr && capture_->IsOpen())
      capture_->Release(at, [this](const std::string& error) {
        if (!error.empty()) log_("The desktop did not take the input back: " + error);
      });
    // A watch that ended while capturing ends a moment later, unless the application gives
    // it again as the input comes back (it does so at once): the session is not disabled
    // behind a release still on its way.
    if (!watchedEdge_)
      QTimer::singleShot(LateWatchEndMs, [this] {
        if (!watchedEdge_) ApplyBarrier();
      });
  }

  // The desktop ended the capture of its own accord (its own key to break out, a session
  // gone): the input comes back to this computer as if taken back by hand.
  void CaptureLost() {
    if (nudge_) {
      Nudge();
      return;
    }
    if (!active_) return;
    active_ = false;
    releaseAt_.reset();
    if (onInput_) {
      RawInput takeBack;
      takeBack.kind = RawInput::Kind::Other;
      const auto input = onInput_;
      input(takeBack);
    } else if (shade_.IsShown() && shade_.Handlers().MouseMove) {
      shade_.Handlers().MouseMove();
    }
  }

  // What the desktop hands over while it captures: records while forwarding; while the
  // screen is only shaded, any activity of this computer's own user takes the input back.
  void Captured(const RawInput& input) {
    if (!active_) return;
    if (onInput_) {
      const auto deliver = onInput_;
      deliver(input);
      return;
    }
    if (!shade_.IsShown()) return;
    const OverlayHandlers& on = shade_.Handlers();
    if (input.kind == RawInput::Kind::Keyboard) {
      if (on.KeyDown && (input.keyboard.flags & RawKeyboard::Break) == 0) on.KeyDown();
    } else if (input.kind == RawInput::Kind::Mouse) {
      const RawMouse& mouse = input.mouse;
      if ((mouse.buttonFlags & RawMouse::Wheel) != 0) {
        if (on.MouseWheel) on.MouseWheel(mouse.buttonData);
      } else if ((mouse.buttonFlags & RawMouse::HWheel) != 0) {
        if (on.MouseWheelHorz) on.MouseWheelHorz(mouse.buttonData);
      } else if (mouse.buttonFlags != 0) {
        if (on.MouseDown) on.MouseDown();
      } else if (on.MouseMove) {
        on.MouseMove();
      }
    }
  }

  void ReopenLater(void (WaylandDesk::*open)()) {
    QTimer::singleShot(ReopenAfterMs, [this, open] {
      // While the portal is away, wait for it to come back rather than ask a missing
      // service; a portal the bus starts on demand counts as there: asking starts it. The
      // bus is asked without waiting for its answer.
      AskBus("NameHasOwner", [this, open](bool hasOwner) {
        const auto reopen = [this, open] {
          if (open == &WaylandDesk::OpenInputCapture) ready_ = false;
          (this->*open)();
        };
        if (hasOwner) {
          reopen();
          return;
        }
        AskBus("ListActivatableNames", [this, open, reopen](bool activatable) {
          if (activatable)
            reopen();
          else
            ReopenLater(open);
        });
      });
    });
  }

  // One question to the bus about the portal's name: NameHasOwner, or whether
  // ListActivatableNames lists it. No answer counts as no.
  void AskBus(const char* method, std::function<void(bool)> answered) {
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", QString::fromLatin1(method));
    const bool listing = std::string_view(method) == "ListActivatableNames";
    if (!listing) ask << QString::fromLatin1(PortalService);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, listing, answered = std::move(answered)] {
                       watcher->deleteLater();
                       const QDBusMessage reply = watcher->reply();
                       bool yes = false;
                       if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                         const QVariant value = reply.arguments().front();
                         yes = listing ? value.toStringList().contains(QString::fromLatin1(PortalService))
                                       : value.toBool();
                       }
                       answered(yes);
                     });
  }

  linux_desktop::BackendNeeds needs_;
  WaylandShade& shade_;
  std::function<void(const std::string&)> log_;
  QDBusConnection bus_;
  EiInjector injector_{EiInjectorHandlers{
      [this](const std::string& reason) {
        injectorWatch_.reset();
        log_("The desktop's input devices went away: " + reason);
      },
      [this](const std::string& line) { log_(line); }}};
  EiCapture receiver_{EiCaptureHandlers{
      [this](const RawInput& input) { Captured(input); },
      {},
      [this] { CaptureLost(); },
      [this](const std::string& reason) {
        log_("The desktop's captured input ended: " + reason);
        CaptureLost();
      },
      [this](const std::string& line) { log_(line); }}};
  std::unique_ptr<RemoteDesktopSession> remote_;
  std::unique_ptr<InputCaptureSession> capture_;
  std::unique_ptr<SocketWatch> injectorWatch_;
  std::unique_ptr<SocketWatch> receiverWatch_;
  std::function<void(const RawInput&)> onInput_;
  std::function<bool(Edge, int)> reached_;
  std::optional<Edge> watchedEdge_;
  std::optional<std::pair<double, double>> releaseAt_;
  double lastCursorY_ = 0;
  bool ready_ = false;       // zones known, the captured input connected
  bool barrierDue_ = false;  // a watch came before the session was ready
  bool enabled_ = false;
  bool changing_ = false;  // a barrier or an enabling on its way
  std::optional<Edge> barrierEdge_;
  bool active_ = false;      // the desktop captures for us now
  bool saidOneEdge_ = false;
  bool saidWatching_ = false;  // said once per session
  bool nudged_ = false;  // this crossing let go of the peer's keys and pushes again
  std::optional<double> nudge_;  // the push still to come, once the capture is over
};

class WaylandBackend final : public linux_desktop::Backend {
 public:
  explicit WaylandBackend(linux_desktop::BackendNeeds needs)
      : needs_(needs), desk_(needs, shade_, [this](const std::string& line) { Say(line); }) {
    // KDE lets a program in the background at the clipboard through data control; GNOME
    // does not, but its X server bridges the clipboard for X11 programs both ways (KDE's
    // sets DISPLAY too, yet shows X11 programs no Wayland copy: data control comes first).
    auto dataControl = std::make_unique<DataControlClipboard>(needs.loop);
    if (dataControl->Available()) {
      clipboard_ = std::move(dataControl);
      clipboardNote_ = "The clipboard follows through the desktop's data control";
    } else if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      clipboard_ = std::make_unique<linux_desktop::X11Clipboard>(needs.loop);
      clipboardNote_ = "The clipboard follows through the session's X server";
    } else {
      clipboard_ = std::make_unique<NoClipboard>(needs.loop);
      clipboardNote_ = "The clipboard cannot follow here: this Wayland session lets no program in the background read it";
    }
  }

  InputDesk& Input() override { return desk_; }
  Overlay& CaptureOverlay() override { return shade_; }
  Clipboard& SystemClipboard() override { return *clipboard_; }
  void Start() override {
    // After the application's own lines of the start.
    needs_.loop.Post([this] { Say(clipboardNote_); });
    desk_.Start();
  }

 private:
  void Say(const std::string& line) {
    if (needs_.notice) needs_.notice(line);
  }

  linux_desktop::BackendNeeds needs_;
  WaylandShade shade_;
  WaylandDesk desk_;
  std::unique_ptr<Clipboard> clipboard_;
  std::string clipboardNote_;
};

}  // namespace

}  // namespace tandrel::platform::wayland

namespace tandrel::platform::linux_desktop {

std::unique_ptr<Backend> CreateWaylandBackend(BackendNeeds needs) {
  return std::make_unique<wayland::WaylandBackend>(std::move(needs));
}

}  // namespace tandrel::platform::linux_desktop
