// The desktop portal's remote-desktop session: a keyboard and a pointer this program may drive,
// the desktop's consent kept as a restore token so that it asks only once. Every call is
// asynchronous and answers on the loop thread.
#pragma once

#include <QDBusConnection>
#include <cstdint>
#include <string>

#include "platform/linux/wayland/PortalSession.h"

namespace tandrel::platform::wayland {

class RemoteDesktopSession final : public PortalSession {
  Q_OBJECT

 public:
  explicit RemoteDesktopSession(QDBusConnection bus);

  void Create(Done done);
  // Keyboard and pointer, the choice to be kept by the desktop (persist mode 2), restored from
  // restoreToken where one is known (empty: the desktop asks).
  void SelectDevices(const std::string& restoreToken, Done done);
  // The desktop asks the user here unless the restore token stood for an earlier yes.
  void Start(Done done);
  // Create, SelectDevices and Start one after the other.
  void Open(const std::string& restoreToken, Done done);
  // The token Start returned for the next session (empty if the desktop gave none), and the
  // devices it granted.
  const std::string& RestoreToken() const { return restore_token_; }
  std::uint32_t Devices() const { return devices_; }
  void ConnectToEis(FdDone done) {
    ConnectEis("Connecting to the remote desktop", std::move(done));
  }

 private:
  std::string restore_token_;
  std::uint32_t devices_ = 0;
};

}  // namespace tandrel::platform::wayland
