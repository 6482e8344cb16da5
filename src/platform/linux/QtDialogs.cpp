// Modal message and question boxes. Each runs a nested event loop in which the
// program's timers and socket watches keep firing.
#include "platform/linux/QtDialogs.h"

#include <QMessageBox>
#include <QString>

namespace tandrel::platform::linux_desktop {

namespace {
QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

void QtDialogs::ShowMessage(std::string_view text) {
  QMessageBox box(QMessageBox::Information, "Tandrel", ToQString(text), QMessageBox::Ok);
  box.setObjectName("TandrelMessage");
  box.exec();
}

bool QtDialogs::AskYesNo(std::string_view text) {
  QMessageBox box(QMessageBox::Question, "Tandrel", ToQString(text),
                  QMessageBox::Yes | QMessageBox::No);
  box.setObjectName("TandrelQuestion");
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace tandrel::platform::linux_desktop
