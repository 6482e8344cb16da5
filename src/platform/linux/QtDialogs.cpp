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
  QMessageBox* outer = question_;
  question_ = &box;
  const bool yes = box.exec() == QMessageBox::Yes;
  question_ = outer;
  return yes;
}

void QtDialogs::CloseQuestion() {
  if (question_ != nullptr) question_->done(QMessageBox::No);
}

}  // namespace tandrel::platform::linux_desktop
