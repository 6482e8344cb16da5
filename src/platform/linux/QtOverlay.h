// The capture overlay `TFormMouseCapture` in Qt Widgets on X11.
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class OverlayWidget;

class QtOverlay final : public Overlay {
 public:
  QtOverlay();
  ~QtOverlay() override;
  void SetHandlers(OverlayHandlers handlers) override;
  void Show(const Rect& bounds, bool grabInput) override;
  void Hide() override;
  bool IsShown() const override;
  void SetOpacity(int alpha) override;

 private:
  std::unique_ptr<OverlayWidget> widget_;
};

}  // namespace tandrel::platform::linux_desktop
