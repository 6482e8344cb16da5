// The remote-desktop session: create, select the devices, start, and the token the desktop keeps.
#include "platform/linux/wayland/PortalRemoteDesktop.h"

#include <QDBusObjectPath>
#include <QUuid>

#include "platform/linux/wayland/PortalRequest.h"

namespace tandrel::platform::wayland {
namespace {

// Gets leave to drive the keyboard and pointer through three asynchronous calls that must follow
// one another: Create opens the session, SelectDevices names the devices and offers an earlier
// token, and Start obtains the grant. Open chains them and stops at the first error. SelectDevices
// and Start need the handle from Create and fail through done, without a call, when no session is
// open.
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPointer = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// The portal takes a restore token only in the form it hands them out (a UUID) and refuses the
// whole call otherwise; a token that is not one is left out, and the desktop asks again.
bool LooksLikeToken(const std::string& token) {
  return !QUuid::fromString(QString::fromStdString(token)).isNull();
}

}  // namespace

RemoteDesktopSession::RemoteDesktopSession(QDBusConnection bus)
    : PortalSession(std::move(bus), kInterface) {}

// done runs after Opened, so the caller may go on to SelectDevices from inside it.
void RemoteDesktopSession::Create(Done done) {
  QVariantMap options;
  options.insert(QStringLiteral("session_handle_token"), NewPortalToken("remote"));
  CallPortalRequest(
      bus_, this, kInterface, "CreateSession", {}, options, "Starting the remote desktop",
      [this, done = std::move(done)](PortalAnswer answer) {
        if (answer.ok) {
          const QString handle = PortalPathValue(answer.results, "session_handle");
          if (handle.isEmpty())
            answer.error = "Starting the remote desktop: the desktop named no session";
          else
            Opened(handle);
        }
        if (done) done(answer.error);
      });
}

void RemoteDesktopSession::SelectDevices(const std::string& restoreToken, Done done) {
  if (!IsOpen()) {
    if (done) done("Choosing the devices: no remote desktop session");
    return;
  }
  QVariantMap options;
  options.insert(QStringLiteral("types"), QVariant::fromValue(uint{kKeyboard | kPointer}));
  options.insert(QStringLiteral("persist_mode"), QVariant::fromValue(uint{kPersistUntilRevoked}));
  if (LooksLikeToken(restoreToken))
    options.insert(QStringLiteral("restore_token"), QString::fromStdString(restoreToken));
  // This answer tells only success or failure; the granted devices and the new token come with
  // Start.
  CallPortalRequest(bus_, this, kInterface, "SelectDevices",
                    {QVariant::fromValue(QDBusObjectPath(handle_))}, options,
                    "Choosing the devices", [done = std::move(done)](PortalAnswer answer) {
                      if (done) done(answer.error);
                    });
}

void RemoteDesktopSession::Start(Done done) {
  if (!IsOpen()) {
    if (done) done("Asking for the keyboard and pointer: no remote desktop session");
    return;
  }
  CallPortalRequest(
      bus_, this, kInterface, "Start", {QVariant::fromValue(QDBusObjectPath(handle_)), QString()},
      {}, "Asking for the keyboard and pointer",
      [this, done = std::move(done)](PortalAnswer answer) {
        if (answer.ok) {
          // Stored before the grant is checked: a keyboard alone leaves devices_ at 1, and done
          // still gets an error because 1 & 3 is not 3.
          devices_ = PortalUintValue(answer.results, "devices").value_or(0);
          const QVariant token = answer.results.value("restore_token");
          // A missing or mistyped token empties the field, so a token from an earlier Start does
          // not outlive this answer.
          restore_token_ = token.metaType() == QMetaType::fromType<QString>()
                               ? token.toString().toStdString()
                               : std::string();
          if ((devices_ & (kKeyboard | kPointer)) != (kKeyboard | kPointer))
            answer.error = "Asking for the keyboard and pointer: the desktop did not grant both";
        }
        if (done) done(answer.error);
      });
}

void RemoteDesktopSession::Open(const std::string& restoreToken, Done done) {
  // The steps below call done without testing it, and calling an empty std::function throws.
  if (!done) done = [](const std::string&) {};
  // The token is captured by value because the caller's string may be gone when Create answers.
  // The lambdas are mutable so that done can be moved from step to step, which leaves one holder
  // to call it.
  Create([this, restoreToken, done = std::move(done)](const std::string& error) mutable {
    if (!error.empty()) return done(error);
    SelectDevices(restoreToken, [this, done = std::move(done)](const std::string& error) mutable {
      if (!error.empty()) return done(error);
      Start(std::move(done));
    });
  });
}

}  // namespace tandrel::platform::wayland
