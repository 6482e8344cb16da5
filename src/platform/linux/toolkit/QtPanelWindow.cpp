// The control panel composed: the shared commands and their menu, the window, the icon.
#include "platform/linux/toolkit/QtPanelWindow.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include "platform/linux/toolkit/PanelActions.h"
#include "platform/linux/toolkit/PanelWidget.h"
#include "platform/linux/toolkit/Pictures.h"
#include "platform/linux/toolkit/TrayIcon.h"

namespace tandrel::platform::linux_desktop {

QtPanelWindow::QtPanelWindow()
    : actions_(std::make_unique<PanelActions>(handlers_)),
      widget_(std::make_unique<PanelWidget>(handlers_, actions_->PopupMenu())),
      tray_(std::make_unique<TrayIcon>(handlers_, actions_->PopupMenu())) {
  // The program's other windows and boxes carry the program picture too.
  if (QApplication::windowIcon().isNull())
    QApplication::setWindowIcon(PictureIcon(Picture::Program));
}

QtPanelWindow::~QtPanelWindow() = default;

void QtPanelWindow::SetHandlers(PanelHandlers handlers) { handlers_ = std::move(handlers); }

void QtPanelWindow::Show() { widget_->ShowInFront(); }

void QtPanelWindow::Hide() { widget_->hide(); }

bool QtPanelWindow::IsVisible() const { return widget_->isVisible(); }

void QtPanelWindow::AppendLogLine(const std::string& line, bool dropOldest) {
  widget_->AppendLine(line, dropOldest);
}

void QtPanelWindow::ReplaceLastLogLines(std::size_t count, const std::vector<std::string>& lines) {
  widget_->ReplaceLastLines(count, lines);
}

void QtPanelWindow::Refresh(const core::PanelModel& model) {
  actions_->Apply(model);
  widget_->Apply(model);
  tray_->Apply(model);
}

void QtPanelWindow::ShowBalloon(const std::string& title, const std::string& text,
                                int milliseconds) {
  tray_->ShowBalloon(title, text, milliseconds);
}

bool QtPanelWindow::HasNotificationArea() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtPanelWindow::Minimize() { widget_->showMinimized(); }

}  // namespace tandrel::platform::linux_desktop
