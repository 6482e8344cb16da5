// A clickable picture with a hint, as the banner's exit, hide and help images. It takes
// no keyboard focus, so clicking it leaves the focus where the user had it.
#pragma once

#include <QAbstractButton>

#include "platform/linux/toolkit/Pictures.h"

namespace tandrel::platform::linux_desktop {

class PanelImageButton final : public QAbstractButton {
 public:
  PanelImageButton(Picture picture, const QString& name, const QString& hint, QWidget* parent);
  QSize sizeHint() const override { return size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Picture picture_;
};

}  // namespace tandrel::platform::linux_desktop
