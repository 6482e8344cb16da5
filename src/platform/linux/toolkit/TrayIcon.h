// The notification icon `TrayIcon`: its picture (image 0 not connected, image 1
// connected), its hint, its menu, its balloon, and a click that shows the panel.
// Desktops without a notification area simply show nothing; the icon appears by itself
// when a notification area starts later.
#pragma once

#include <QString>
#include <QSystemTrayIcon>
#include <string>

#include "core/PanelModel.h"
#include "platform/Platform.h"

class QMenu;

namespace tandrel::platform::linux_desktop {

class TrayIcon {
 public:
  // `handlers` and `menu` must outlive the icon.
  TrayIcon(const PanelHandlers& handlers, QMenu* menu);
  void Apply(const core::PanelModel& model);
  void ShowBalloon(const std::string& title, const std::string& text, int milliseconds);

 private:
  const PanelHandlers& handlers_;
  QSystemTrayIcon icon_;
  int image_ = -1;
};

}  // namespace tandrel::platform::linux_desktop
