// The progress window `TFormProgress` in Qt Widgets: two bars, the file name, the speed
// and an Abort button; it shows the view the transfer logic keeps.
#pragma once

#include <functional>
#include <memory>

#include "platform/Platform.h"

class QWidget;

namespace tandrel::platform::linux_desktop {

class QtProgressWindow final : public ProgressWindow {
 public:
  QtProgressWindow();
  ~QtProgressWindow() override;
  void SetAbortHandler(std::function<void()> handler) override { abort_ = std::move(handler); }
  void Refresh(const ProgressView& view) override;
  char DecimalSeparator() const override;

 private:
  struct Widgets;
  std::unique_ptr<Widgets> widgets_;
  std::function<void()> abort_;
};

}  // namespace tandrel::platform::linux_desktop
