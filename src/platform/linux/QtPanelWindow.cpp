// The control panel window: the log and the Exit command.
#include "platform/linux/QtPanelWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>

namespace tandrel::platform::linux_desktop {

class PanelWidget final : public QWidget {
 public:
  PanelWidget() {
    setObjectName("TFormTandrel");
    setWindowTitle("Tandrel");
    auto* layout = new QVBoxLayout(this);
    auto* banner = new QHBoxLayout();
    auto* title = new QLabel("Tandrel");
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    title->setFont(font);
    banner->addWidget(title);
    banner->addStretch();
    exitButton_ = new QPushButton("Exit");
    exitButton_->setObjectName("ImageExit");
    exitButton_->setToolTip("Exit program");
    banner->addWidget(exitButton_);
    layout->addLayout(banner);

    memo_ = new QPlainTextEdit();
    memo_->setObjectName("Memo1");
    memo_->setReadOnly(true);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(memo_, 1);
    resize(900, 520);

    QObject::connect(exitButton_, &QPushButton::clicked, [this] {
      if (handlers.ExitCommand) handlers.ExitCommand();
    });
  }

  void AppendLine(const std::string& line, bool dropOldest) {
    if (dropOldest && memo_->document()->blockCount() > 0) {
      QTextCursor cursor(memo_->document()->firstBlock());
      cursor.select(QTextCursor::BlockUnderCursor);
      cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
      cursor.removeSelectedText();
    }
    memo_->appendPlainText(QString::fromStdString(line));
    memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
  }

  void CentreOnScreen() {
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }

  PanelHandlers handlers;

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Only the Exit command ends the program; closing the window hides it.
    event->ignore();
    if (handlers.CloseRequested) handlers.CloseRequested();
  }

 private:
  QPushButton* exitButton_ = nullptr;
  QPlainTextEdit* memo_ = nullptr;
};

QtPanelWindow::QtPanelWindow() : widget_(std::make_unique<PanelWidget>()) {}
QtPanelWindow::~QtPanelWindow() = default;

void QtPanelWindow::SetHandlers(PanelHandlers handlers) { widget_->handlers = std::move(handlers); }

void QtPanelWindow::Show() {
  const bool first = !widget_->isVisible() && !widget_->testAttribute(Qt::WA_WState_ExplicitShowHide);
  if (first) widget_->CentreOnScreen();
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

void QtPanelWindow::Hide() { widget_->hide(); }

bool QtPanelWindow::IsVisible() const { return widget_->isVisible(); }

void QtPanelWindow::AppendLogLine(const std::string& line, bool dropOldest) {
  widget_->AppendLine(line, dropOldest);
}

void QtPanelWindow::Refresh(const core::PanelModel&) {}

void QtPanelWindow::ShowBalloon(const std::string&, const std::string&, int) {}

}  // namespace tandrel::platform::linux_desktop
