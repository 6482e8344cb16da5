// The portals' versions, read over a private session bus connection of its own, which is
// closed again before the toolkit's application starts.
#include "platform/linux/system/PortalProbe.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

namespace tandrel::platform::linux_desktop {

namespace {

constexpr const char* ProbeConnection = "tandrel-portal-probe";

// 0 where the property is not there, the answer is not a version, or nobody answers.
unsigned InterfaceVersion(QDBusConnection& bus, const QString& interfaceName, int timeoutMs,
                          bool& answered) {
  QDBusMessage question = QDBusMessage::createMethodCall(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.DBus.Properties", "Get");
  question << interfaceName << QString("version");
  const QDBusMessage answer = bus.call(question, QDBus::Block, timeoutMs);
  answered = answer.type() == QDBusMessage::ReplyMessage ||
             (answer.type() == QDBusMessage::ErrorMessage &&
              answer.errorName() != QDBusError::errorString(QDBusError::NoReply) &&
              answer.errorName() != QDBusError::errorString(QDBusError::Timeout) &&
              answer.errorName() != QDBusError::errorString(QDBusError::TimedOut));
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 1) return 0;
  const QVariant value = answer.arguments().front().value<QDBusVariant>().variant();
  if (value.typeId() != QMetaType::UInt) return 0;
  return value.toUInt();
}

}  // namespace

PortalVersions ProbePortals(int timeoutMs) {
  PortalVersions versions;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, ProbeConnection);
    if (bus.isConnected()) {
      bool answered = false;
      versions.inputCapture =
          InterfaceVersion(bus, "org.freedesktop.portal.InputCapture", timeoutMs, answered);
      // A portal that let the first question go unanswered is not asked again.
      if (answered)
        versions.remoteDesktop =
            InterfaceVersion(bus, "org.freedesktop.portal.RemoteDesktop", timeoutMs, answered);
    }
  }
  QDBusConnection::disconnectFromBus(ProbeConnection);
  return versions;
}

}  // namespace tandrel::platform::linux_desktop
