// Paints the picture, lit a little while the pointer is over it and pushed in while held.
#include "platform/linux/toolkit/PanelImageButton.h"

#include <QPainter>

namespace tandrel::platform::linux_desktop {

PanelImageButton::PanelImageButton(Picture picture, const QString& name, const QString& hint,
                                   QWidget* parent)
    : QAbstractButton(parent), picture_(picture) {
  setObjectName(name);
  setToolTip(hint);
  setAccessibleName(hint);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void PanelImageButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF box = rect();
  if (underMouse()) {
    QColor glow = palette().color(QPalette::HighlightedText);
    glow.setAlpha(isDown() ? 90 : 55);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawRoundedRect(box, box.width() / 6, box.height() / 6);
  }
  if (isDown()) box.translate(0, box.height() / 48);
  PaintPicture(painter, picture_, box);
}

}  // namespace tandrel::platform::linux_desktop
