// The control panel window `TFormTandrel` in Qt Widgets.
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class PanelWidget;

class QtPanelWindow final : public PanelWindow {
 public:
  QtPanelWindow();
  ~QtPanelWindow() override;
  void SetHandlers(PanelHandlers handlers) override;
  void Show() override;
  void Hide() override;
  bool IsVisible() const override;
  void AppendLogLine(const std::string& line, bool dropOldest) override;
  void Refresh(const core::PanelModel& model) override;
  void ShowBalloon(const std::string& title, const std::string& text, int milliseconds) override;

 private:
  std::unique_ptr<PanelWidget> widget_;
};

}  // namespace tandrel::platform::linux_desktop
