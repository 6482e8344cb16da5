// The login manager's sleep signal.
#include "platform/linux/system/SleepWatch.h"

#include <QDBusConnection>

namespace tandrel::platform::linux_desktop {

SleepWatch::SleepWatch() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  listening_ = bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                           SLOT(PrepareForSleep(bool)));
}

void SleepWatch::PrepareForSleep(bool starting) {
  if (starting && handler_) handler_();
}

}  // namespace tandrel::platform::linux_desktop
