// What the input-capture and remote-desktop sessions of the desktop portal share: the session's
// handle, its end (closed by the desktop, or the portal gone from the bus) reported once, and
// closing it from our side.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QDBusServiceWatcher;

namespace tandrel::platform::wayland {

class PortalSession : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void(const std::string& error)>;
  using FdDone = std::function<void(int fd, const std::string& error)>;

  ~PortalSession() override;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Called once when the session is over for a reason of the desktop's (never for Close).
  void SetEndedHandler(std::function<void(const std::string& reason)> ended) {
    ended_ = std::move(ended);
  }
  bool IsOpen() const { return !handle_.isEmpty() && !ended_once_; }
  bool HasEnded() const { return ended_once_; }
  const QString& Handle() const { return handle_; }
  // Closes the session at the portal (if it was open); no end is reported for it.
  void Close();

 protected:
  PortalSession(QDBusConnection bus, QString interface);
  // The session is known by this handle from now on: its Closed signal is watched.
  void Opened(const QString& handle);
  // Reports the end once and forgets the session; closeAtPortal where the session may still be
  // open there (the desktop only stopped it), so that it is not left behind.
  void End(const std::string& reason, bool closeAtPortal = false);
  // ConnectToEIS on this session: the socket handed out, duplicated for the caller to own.
  void ConnectEis(const std::string& what, FdDone done);

  QDBusConnection bus_;
  QString interface_;
  QString handle_;

 private slots:
  void SessionClosed(const QDBusMessage& message);
  void PortalGone(const QString& service);

 private:
  std::function<void(const std::string&)> ended_;
  QDBusServiceWatcher* watcher_ = nullptr;
  bool ended_once_ = false;
};

// Reads an object path or string value out of a portal's results (either type is accepted,
// since portals differ); empty when the key is missing or of another type.
QString PortalPathValue(const QVariantMap& results, const QString& key);
std::optional<std::uint32_t> PortalUintValue(const QVariantMap& results, const QString& key);

}  // namespace tandrel::platform::wayland
