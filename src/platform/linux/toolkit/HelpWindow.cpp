// The help text in a window of the program's own.
#include "platform/linux/toolkit/HelpWindow.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace tandrel::platform::linux_desktop {

namespace {
constexpr qint64 MaxHelpBytes = 1024 * 1024;
}  // namespace

HelpWindow::HelpWindow() = default;
HelpWindow::~HelpWindow() = default;

void HelpWindow::ShowFile(const std::string& path) {
  const QString name = QString::fromStdString(path);
  QString text;
  QFile file(name);
  if (file.open(QIODevice::ReadOnly)) {
    text = QString::fromUtf8(file.read(MaxHelpBytes));
  } else {
    text = "The help file " + name + " cannot be read: " + file.errorString();
  }

  if (window_ == nullptr) {
    window_ = std::make_unique<QWidget>();
    window_->setObjectName("HelpWindow");
    window_->setWindowTitle("Tandrel Help");
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QPlainTextEdit(window_.get());
    view->setObjectName("HelpText");
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(view);
    QSize size(760, 640);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      size = size.boundedTo(screen->availableGeometry().size());
    window_->resize(size);
  }
  auto* view = window_->findChild<QPlainTextEdit*>("HelpText");
  view->setPlainText(text);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace tandrel::platform::linux_desktop
