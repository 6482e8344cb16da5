// The notification icon.
#include "platform/linux/toolkit/TrayIcon.h"

#include <QMenu>

#include "platform/linux/toolkit/PanelCall.h"
#include "platform/linux/toolkit/Pictures.h"

namespace tandrel::platform::linux_desktop {

TrayIcon::TrayIcon(const PanelHandlers& handlers, QMenu* menu) : handlers_(handlers) {
  icon_.setObjectName("TrayIcon");
  // Qt does not take ownership of the menu; deleting it stays with the caller.
  icon_.setContextMenu(menu);
  QObject::connect(&icon_, &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // Only a plain click counts; a double or middle click and the menu request
                     // arrive here with other reasons and are ignored.
                     if (reason == QSystemTrayIcon::Trigger) Call(handlers_.ShowCommand);
                   });
  // `image_` starts at -1 and Apply works out only 0 or 1, so this first call always sets a
  // picture before the icon is shown.
  Apply(core::PanelModel{});
  icon_.show();
}

void TrayIcon::Apply(const core::PanelModel& model) {
  // Setting the same picture again would make the desktop redraw the icon for nothing.
  const int image = model.TrayImage == 1 ? 1 : 0;
  // A TrayImage of 2, say, becomes 0 and shows as not connected.
  if (image != image_) {
    image_ = image;
    icon_.setIcon(PictureIcon(image == 1 ? Picture::TrayConnected : Picture::TrayNotConnected));
  }
  const QString hint = QString::fromStdString(model.TrayHint);
  if (icon_.toolTip() != hint) icon_.setToolTip(hint);
}

void TrayIcon::ShowBalloon(const std::string& title, const std::string& text, int milliseconds) {
  // The time is a hint that the desktop may ignore.
  icon_.showMessage(QString::fromStdString(title), QString::fromStdString(text),
                    QSystemTrayIcon::Information, milliseconds);
}

}  // namespace tandrel::platform::linux_desktop
