// The banner's layout follows the design at the usual font size (48-pixel images with a
// 12-pixel margin, 72 pixels high) and grows with a larger desktop font.
#include "platform/linux/toolkit/PanelBanner.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>
#include <algorithm>

#include "platform/linux/toolkit/PanelImageButton.h"
#include "platform/linux/toolkit/Pictures.h"

namespace tandrel::platform::linux_desktop {

namespace {

// The banner images' edge: 48 pixels up to a 20-pixel line height, then in proportion.
int ImageSize(const QWidget& widget) {
  return std::max(48, (widget.fontMetrics().height() * 48 + 10) / 20);
}

class ProgramPicture final : public QWidget {
 public:
  ProgramPicture(int size, QWidget* parent) : QWidget(parent) {
    setObjectName("ImageProgram");
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    PaintPicture(painter, Picture::Program, rect());
  }
};

}  // namespace

PanelBanner::PanelBanner(QMenu* menu, QWidget* parent) : QWidget(parent), menu_(menu) {
  setObjectName("PanelBanner");
  const int image = ImageSize(*this);
  const int margin = image / 4;

  auto* caption = new QLabel("Quillmark Tandrel ControlPanel", this);
  caption->setObjectName("LabelCaption");
  caption->setTextFormat(Qt::PlainText);
  QFont font = caption->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.5);
  caption->setFont(font);
  QPalette colours = caption->palette();
  colours.setColor(QPalette::WindowText, palette().color(QPalette::HighlightedText));
  caption->setPalette(colours);

  helpImage = new PanelImageButton(Picture::Help, "btnHelp", "Show ReadMe File", this);
  hideImage =
      new PanelImageButton(Picture::Hide, "btnClose", "Minimize to Notification Icon", this);
  exitImage = new PanelImageButton(Picture::Exit, "btnExit", "Exit program", this);
  for (PanelImageButton* button : {helpImage, hideImage, exitImage})
    button->setFixedSize(image, image);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(margin);
  layout->addWidget(new ProgramPicture(image, this));
  layout->addWidget(caption);
  layout->addStretch(1);
  layout->addWidget(helpImage);
  layout->addWidget(hideImage);
  layout->addWidget(exitImage);
}

void PanelBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Highlight));
}

void PanelBanner::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  // The window manager moves the window when it can; otherwise we follow the pointer.
  QWindow* handle = window()->windowHandle();
  if (handle != nullptr && handle->startSystemMove()) return;
  dragging_ = true;
  grabOffset_ = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void PanelBanner::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return QWidget::mouseMoveEvent(event);
  window()->move(event->globalPosition().toPoint() - grabOffset_);
}

void PanelBanner::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
  QWidget::mouseReleaseEvent(event);
}

void PanelBanner::contextMenuEvent(QContextMenuEvent* event) {
  if (menu_ != nullptr) menu_->popup(event->globalPos());
}

}  // namespace tandrel::platform::linux_desktop
