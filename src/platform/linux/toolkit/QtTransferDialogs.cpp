// The target-folder dialog and the disk-space question. Each runs a nested event loop in
// which the program's timers and socket watches keep firing, so the network is serviced
// while the user decides.
#include "platform/linux/toolkit/QtTransferDialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

namespace tandrel::platform::linux_desktop {

namespace {
QString ToQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

bool QtTransferDialogs::ChooseFolder(const std::string& title, std::string& folder) {
  // Qt's own dialog: a desktop portal's would run outside this process, where it can
  // neither be brought to the front by us nor be found by the tests.
  QFileDialog dialog(nullptr, ToQString(title));
  dialog.setObjectName("TandrelFolderDialog");
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  dialog.setViewMode(QFileDialog::Detail);
  // The first time in the home folder: the working folder is wherever the session or a
  // terminal started the program, which means nothing to the user.
  dialog.setDirectory(lastFolder_.empty() ? QDir::homePath() : ToQString(lastFolder_));
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // The files arrive from the other computer: the user is looking there, so this one
  // comes to the front on its own.
  QApplication::processEvents();
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  folder = chosen.front().toStdString();
  if (!folder.empty()) lastFolder_ = folder;
  return !folder.empty();
}

bool QtTransferDialogs::AskAbortRetry(const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::Critical, ToQString(caption), ToQString(text),
                  QMessageBox::Abort | QMessageBox::Retry);
  box.setObjectName("TandrelSpaceQuestion");
  box.setDefaultButton(QMessageBox::Retry);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box.show();
  box.raise();
  box.activateWindow();
  return box.exec() == QMessageBox::Retry;
}

}  // namespace tandrel::platform::linux_desktop
