// A portal session's handle, its end and its EIS socket.
#include "platform/linux/wayland/PortalSession.h"

#include <fcntl.h>

#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>

#include "platform/linux/wayland/PortalRequest.h"

namespace tandrel::platform::wayland {
namespace {
// Tracks one portal session by its handle, which Opened stores and both Close and End empty again.
// An end from the desktop's side, whether its Closed signal or the portal leaving the bus, goes
// through End, which tells the handler once; Close from our side tells it nothing. ConnectEis
// works only between opening and ending. Nothing here resets ended_once_, so a new session needs a
// new object.
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
}

PortalSession::PortalSession(QDBusConnection bus, QString interface)
    : bus_(std::move(bus)), interface_(std::move(interface)) {
  watcher_ = new QDBusServiceWatcher(kPortalService, bus_,
                                     QDBusServiceWatcher::WatchForUnregistration, this);
  connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &PortalSession::PortalGone);
}

PortalSession::~PortalSession() { Close(); }

// The handle doubles as the object path of the Closed subscription. Before this call End returns
// at once, so a portal that vanishes earlier is not reported through the ended handler.
void PortalSession::Opened(const QString& handle) {
  handle_ = handle;
  bus_.connect(kPortalService, handle_, kSessionInterface, "Closed", this,
               SLOT(SessionClosed(QDBusMessage)));
}

void PortalSession::Close() {
  if (handle_.isEmpty()) return;
  // Unsubscribed before the Close message goes out, so a Closed signal that follows it is not
  // taken for an end by the desktop.
  bus_.disconnect(kPortalService, handle_, kSessionInterface, "Closed", this,
                  SLOT(SessionClosed(QDBusMessage)));
  if (!ended_once_) {
    // Nothing waits for the answer: the session is ours to drop.
    bus_.send(QDBusMessage::createMethodCall(kPortalService, handle_, kSessionInterface, "Close"));
  }
  handle_.clear();
}

void PortalSession::End(const std::string& reason, bool closeAtPortal) {
  if (ended_once_ || handle_.isEmpty()) return;
  // Must come before ended_once_ is set, because Close sends its message to the portal only while
  // that flag is false.
  if (closeAtPortal) Close();  // keeps handle_ empty from here on
  ended_once_ = true;
  if (!handle_.isEmpty())
    bus_.disconnect(kPortalService, handle_, kSessionInterface, "Closed", this,
                    SLOT(SessionClosed(QDBusMessage)));
  handle_.clear();
  // Called last, so the handler already sees IsOpen false and HasEnded true.
  if (ended_) ended_(reason);
}

void PortalSession::SessionClosed(const QDBusMessage&) { End("the desktop closed the session"); }

void PortalSession::PortalGone(const QString&) { End("the desktop portal left the session bus"); }

void PortalSession::ConnectEis(const std::string& what, FdDone done) {
  if (!IsOpen()) {
    if (done) done(-1, what + ": no session");
    return;
  }
  CallPortalMethod(bus_, this, interface_, "ConnectToEIS",
                   {QVariant::fromValue(QDBusObjectPath(handle_)), QVariantMap()}, what,
                   [what, done = std::move(done)](const QDBusMessage& reply, std::string error) {
                     // Tested before the descriptor is duplicated: with nobody to take ownership,
                     // the copy would stay open.
                     if (!done) return;
                     if (!error.empty()) return done(-1, error);
                     const QVariantList values = reply.arguments();
                     if (values.isEmpty() || !values[0].canConvert<QDBusUnixFileDescriptor>())
                       return done(-1, what + ": the desktop sent no socket");
                     const auto descriptor = values[0].value<QDBusUnixFileDescriptor>();
                     // The descriptor object closes its own copy; the caller owns this one.
                     const int fd = descriptor.isValid()
                                        ? fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0)
                                        : -1;
                     if (fd < 0) return done(-1, what + ": the desktop sent no usable socket");
                     done(fd, std::string());
                   });
}

QString PortalPathValue(const QVariantMap& results, const QString& key) {
  const auto found = results.find(key);
  if (found == results.end()) return {};
  // The exact type is compared as well, so a value merely convertible to an object path is not
  // accepted.
  if (found->canConvert<QDBusObjectPath>() &&
      found->metaType() == QMetaType::fromType<QDBusObjectPath>())
    return found->value<QDBusObjectPath>().path();
  if (found->metaType() == QMetaType::fromType<QString>()) return found->toString();
  return {};
}

std::optional<std::uint32_t> PortalUintValue(const QVariantMap& results, const QString& key) {
  const auto found = results.find(key);
  // Only an unsigned 32-bit value counts; a signed one gives nullopt. A stored 0 is returned as 0
  // and so stays distinct from a missing key.
  if (found == results.end() || found->metaType() != QMetaType::fromType<uint>())
    return std::nullopt;
  return found->toUInt();
}

}  // namespace tandrel::platform::wayland
