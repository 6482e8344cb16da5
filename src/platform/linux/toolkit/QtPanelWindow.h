// The control panel window `TFormTandrel` with its notification icon and the icon's menu,
// in Qt Widgets. The window and the icon show the panel model they are given; the user's
// actions go to the handlers, which may call Refresh before they return.
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class PanelActions;
class PanelWidget;
class TrayIcon;

class QtPanelWindow final : public PanelWindow {
 public:
  QtPanelWindow();
  ~QtPanelWindow() override;
  void SetHandlers(PanelHandlers handlers) override;
  void Show() override;
  void Hide() override;
  bool IsVisible() const override;
  void AppendLogLine(const std::string& line, bool dropOldest) override;
  void ReplaceLastLogLines(std::size_t count, const std::vector<std::string>& lines) override;
  void Refresh(const core::PanelModel& model) override;
  void ShowBalloon(const std::string& title, const std::string& text, int milliseconds) override;
  bool HasNotificationArea() const override;
  void Minimize() override;
  // What a click on the notification icon does: the application shows the panel.
  void RequestShow() {
    if (handlers_.ShowCommand) handlers_.ShowCommand();
  }

 private:
  PanelHandlers handlers_;  // the parts below read these at each user action
  std::unique_ptr<PanelActions> actions_;
  std::unique_ptr<PanelWidget> widget_;
  std::unique_ptr<TrayIcon> tray_;
};

}  // namespace tandrel::platform::linux_desktop
