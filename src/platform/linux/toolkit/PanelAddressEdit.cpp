// The address box: focus reports and the Enter key marker.
#include "platform/linux/toolkit/PanelAddressEdit.h"

#include <QKeyEvent>

namespace tandrel::platform::linux_desktop {

PanelAddressEdit::PanelAddressEdit(QWidget* parent) : QLineEdit(parent) {
  setObjectName("EditServerIP");
  // Room for a dotted address or a short host name.
  setMinimumWidth(fontMetrics().horizontalAdvance(QString(22, QChar('0'))));
}

void PanelAddressEdit::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (!enter) return QLineEdit::keyPressEvent(event);
  const bool outer = handlingEnter_;
  handlingEnter_ = true;
  QLineEdit::keyPressEvent(event);
  handlingEnter_ = outer;
}

void PanelAddressEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (onFocusChange) onFocusChange(true);
}

void PanelAddressEdit::focusOutEvent(QFocusEvent* event) {
  // The base class finishes the edit first, so the typed address is reported before
  // the loss of focus.
  QLineEdit::focusOutEvent(event);
  if (onFocusChange) onFocusChange(false);
}

}  // namespace tandrel::platform::linux_desktop
