// The elided label of the server's addresses.
#include "platform/linux/toolkit/PanelElidedLabel.h"

#include <QPainter>
#include <QStyle>
#include <algorithm>

namespace tandrel::platform::linux_desktop {

PanelElidedLabel::PanelElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void PanelElidedLabel::SetWholeText(const QString& text) {
  if (this->text() == text) return;
  setText(text);
  UpdateToolTip();
}

QSize PanelElidedLabel::minimumSizeHint() const {
  QSize size = QLabel::minimumSizeHint();
  // Room for the start of the text; the rest may go.
  size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(QString(24, QChar('x')))));
  return size;
}

void PanelElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                        foregroundRole());
}

void PanelElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  UpdateToolTip();
}

void PanelElidedLabel::UpdateToolTip() {
  const bool cut = fontMetrics().horizontalAdvance(text()) > contentsRect().width();
  setToolTip(cut ? text() : QString());
}

}  // namespace tandrel::platform::linux_desktop
