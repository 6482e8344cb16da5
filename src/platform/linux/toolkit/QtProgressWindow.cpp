// The progress window: not modal, no close box (only Abort ends a transfer), centred on
// the screen each time it appears.
#include "platform/linux/toolkit/QtProgressWindow.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace tandrel::platform::linux_desktop {

struct QtProgressWindow::Widgets {
  QWidget window;
  QProgressBar* files = nullptr;
  QLabel* fileName = nullptr;
  QProgressBar* chunks = nullptr;
  QLabel* speed = nullptr;
  QPushButton* abort = nullptr;
};

QtProgressWindow::QtProgressWindow() : widgets_(std::make_unique<Widgets>()) {
  QWidget& window = widgets_->window;
  window.setObjectName("TFormProgress");
  window.setWindowTitle("Please wait for file copy to finish");
  window.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  window.setFixedSize(877, 220);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(8, 8, 8, 8);
  widgets_->files = new QProgressBar(&window);
  widgets_->files->setObjectName("ProgressBar1");
  widgets_->files->setFixedHeight(30);
  widgets_->files->setTextVisible(false);
  widgets_->fileName = new QLabel("File", &window);
  widgets_->fileName->setObjectName("LabelFileName");
  widgets_->fileName->setFixedHeight(25);
  widgets_->chunks = new QProgressBar(&window);
  widgets_->chunks->setObjectName("ProgressBar2");
  widgets_->chunks->setFixedHeight(30);
  widgets_->chunks->setTextVisible(false);
  widgets_->speed = new QLabel("Transfer speed: 0 MB/s", &window);
  widgets_->speed->setObjectName("LabelSpeed");
  widgets_->speed->setFixedHeight(25);
  widgets_->abort = new QPushButton("Abort", &window);
  widgets_->abort->setObjectName("ButtonAbort");
  widgets_->abort->setFixedSize(113, 38);
  for (QWidget* widget : {static_cast<QWidget*>(widgets_->files), static_cast<QWidget*>(widgets_->fileName),
                          static_cast<QWidget*>(widgets_->chunks), static_cast<QWidget*>(widgets_->speed)})
    layout->addWidget(widget);
  layout->addStretch(1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(widgets_->abort);
  layout->addLayout(buttons);
  QObject::connect(widgets_->abort, &QPushButton::clicked, [this] {
    if (abort_) abort_();
  });
}

QtProgressWindow::~QtProgressWindow() = default;

void QtProgressWindow::Refresh(const ProgressView& view) {
  // The view's positions are already within their ranges.
  widgets_->files->setRange(0, view.filesMaximum);
  widgets_->files->setValue(view.filesPosition);
  widgets_->chunks->setRange(0, view.chunksMaximum);
  widgets_->chunks->setValue(view.chunksPosition);
  widgets_->chunks->setVisible(view.chunksVisible);
  widgets_->fileName->setText(QString::fromStdString(view.fileName));
  widgets_->speed->setText(QString::fromStdString(view.speed));
  QWidget& window = widgets_->window;
  if (view.visible && !window.isVisible()) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
    }
    window.show();
    window.raise();
  } else if (!view.visible && window.isVisible()) {
    window.hide();
  }
}

char QtProgressWindow::DecimalSeparator() const {
  const QString point = QLocale::system().decimalPoint();
  return point.size() == 1 && point.front().unicode() < 0x80 ? static_cast<char>(point.front().unicode()) : '.';
}

}  // namespace tandrel::platform::linux_desktop
