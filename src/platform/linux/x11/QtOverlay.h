// The capture overlay `TFormMouseCapture`: a Qt window on X11, painted by the X server.
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class OverlayWindow;

class QtOverlay final : public Overlay {
 public:
  QtOverlay();
  ~QtOverlay() override;
  void SetHandlers(OverlayHandlers handlers) override;
  void Show(const Rect& bounds, bool grabInput) override;
  void Hide() override;
  bool IsShown() const override;
  void SetOpacity(int alpha) override;
  void TakeHeldDrag(int comeMs, int takeMs, std::function<void(bool taken)> done) override;

 private:
  std::unique_ptr<OverlayWindow> window_;
};

}  // namespace tandrel::platform::linux_desktop
