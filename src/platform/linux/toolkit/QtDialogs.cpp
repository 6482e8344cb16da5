// Modal message and question boxes. Each runs a nested event loop in which the
// program's timers and socket watches keep firing.
#include "platform/linux/toolkit/QtDialogs.h"

#include <QAbstractItemView>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <algorithm>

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

std::vector<std::size_t> QtDialogs::ChooseKnownServersToRemove(const std::vector<std::string>& servers) {
  QDialog dialog;
  dialog.setObjectName("TandrelKnownServers");
  dialog.setWindowTitle("Tandrel - Known Servers");
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(
      "This computer connects to these servers only while they show the same identity. Remove a "
      "server that was reinstalled; its next connection is then paired again.",
      &dialog);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  layout->addWidget(label);
  auto* list = new QListWidget(&dialog);
  list->setObjectName("KnownServersList");
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  for (const std::string& server : servers) list->addItem(ToQString(server));
  layout->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
  QPushButton* remove = buttons->addButton("&Remove", QDialogButtonBox::AcceptRole);
  remove->setObjectName("RemoveKnownServers");
  remove->setEnabled(false);
  QObject::connect(list, &QListWidget::itemSelectionChanged,
                   [list, remove] { remove->setEnabled(!list->selectedItems().isEmpty()); });
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.resize(dialog.fontMetrics().averageCharWidth() * 72, dialog.fontMetrics().lineSpacing() * 16);

  std::vector<std::size_t> chosen;
  if (dialog.exec() != QDialog::Accepted) return chosen;
  for (const QListWidgetItem* item : list->selectedItems())
    chosen.push_back(static_cast<std::size_t>(list->row(item)));
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

void QtDialogs::CloseQuestion() {
  if (question_ != nullptr) question_->done(QMessageBox::No);
}

}  // namespace tandrel::platform::linux_desktop
