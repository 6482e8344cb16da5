// The capture overlay under Wayland: the shade is an ordinary window of ours over the
// screen, shown while the desktop captures the input for us. Under the desktop's capture
// no window receives input, so the overlay's handlers are fed by the backend from the
// captured events; nothing can be dropped on it.
#pragma once

#include <functional>
#include <memory>

#include "platform/Platform.h"

namespace tandrel::platform::wayland {

class ShadeWindow;

class WaylandShade final : public Overlay {
 public:
  WaylandShade();
  ~WaylandShade() override;
  void SetHandlers(OverlayHandlers handlers) override;
  void Show(const Rect& bounds, bool grabInput) override;
  void Hide() override;
  bool IsShown() const override { return shown_; }
  void SetOpacity(int alpha) override;
  // A drag cannot come to the shade while the desktop holds the pointer.
  void TakeHeldDrag(int comeMs, int takeMs, std::function<void(bool taken)> done) override;

  // Whether the shade grabs (forwarding) or only shades (any local activity hands the
  // input back).
  bool Grabbing() const { return shown_ && grabbing_; }
  const OverlayHandlers& Handlers() const { return handlers_; }
  // Runs when the shade goes away: the backend ends the desktop's capture then.
  void SetHiddenHandler(std::function<void()> hidden) { hidden_ = std::move(hidden); }

 private:
  std::unique_ptr<ShadeWindow> window_;
  OverlayHandlers handlers_;
  std::function<void()> hidden_;
  int alpha_ = 0;
  bool shown_ = false;
  bool grabbing_ = false;
};

}  // namespace tandrel::platform::wayland
