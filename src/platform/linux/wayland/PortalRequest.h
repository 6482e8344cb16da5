// One call to the desktop portal that answers later through an org.freedesktop.portal.Request
// object's Response signal, made without waiting on the loop thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <string>

namespace tandrel::platform::wayland {

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// What a portal call came to. ok is false when the call failed or the portal answered with
// anything but success; error then says so in plain words.
struct PortalAnswer {
  bool ok = false;
  QVariantMap results;
  std::string error;
};

// Makes one Request-style call. The Response signal is subscribed at the path the portal will
// use (known from the caller's bus name and the handle_token) before the call goes out, so an
// answer sent before the call's own reply is not lost; a portal that uses another path than
// that (older ones) is followed to the path it returned. answer is called exactly once, on the
// loop thread, unless the owner is destroyed first. The options (with the handle_token added)
// go last, or in the place of the first empty QVariant in arguments where a method wants them
// before other arguments.
void CallPortalRequest(QDBusConnection bus, QObject* owner, const QString& interface,
                       const QString& method, QVariantList arguments, QVariantMap options,
                       const std::string& what, std::function<void(PortalAnswer)> answer);

// A plain method call on the portal (Enable, Release, ConnectToEIS...), its reply handed to
// done on the loop thread; error is empty on success.
void CallPortalMethod(QDBusConnection bus, QObject* owner, const QString& interface,
                      const QString& method, QVariantList arguments, const std::string& what,
                      std::function<void(const QDBusMessage& reply, std::string error)> done);

// A handle token unique within this process.
QString NewPortalToken(const char* prefix);

// The Response code as words ("the user said no", "the portal ended it").
std::string PortalResponseText(std::uint32_t response);

}  // namespace tandrel::platform::wayland
