// The shade under Wayland: a frameless, translucent window the size of the screen. The
// desktop decides where it goes and whether it stays above the others; it is only a cue
// to the user that the input is with the other computer, never a grab.
#include "platform/linux/wayland/WaylandShade.h"

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>

namespace tandrel::platform::wayland {

class ShadeWindow final : public QWidget {
 public:
  ShadeWindow() {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                   Qt::WindowTransparentForInput);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle("Tandrel");
  }
  void SetAlpha(int alpha) {
    alpha_ = alpha;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, alpha_));
  }

 private:
  int alpha_ = 0;
};

WaylandShade::WaylandShade() = default;
WaylandShade::~WaylandShade() = default;

void WaylandShade::SetHandlers(OverlayHandlers handlers) { handlers_ = std::move(handlers); }

void WaylandShade::Show(const Rect& bounds, bool grabInput) {
  shown_ = true;
  grabbing_ = grabInput;
  // Fully clear is no shade at all: no window either, so nothing is drawn for nothing.
  if (alpha_ <= 0) return;
  if (window_ == nullptr) window_ = std::make_unique<ShadeWindow>();
  window_->SetAlpha(alpha_);
  window_->setGeometry(bounds.left, bounds.top, bounds.width, bounds.height);
  window_->showFullScreen();
}

void WaylandShade::Hide() {
  if (!shown_) return;
  shown_ = false;
  grabbing_ = false;
  // The window and its buffers go with it: a hidden shade holds no memory.
  window_.reset();
  if (hidden_) hidden_();
}

void WaylandShade::SetOpacity(int alpha) {
  alpha_ = alpha < 0 ? 0 : (alpha > 255 ? 255 : alpha);
  if (window_ != nullptr) window_->SetAlpha(alpha_);
}

void WaylandShade::TakeHeldDrag(int, int, std::function<void(bool taken)> done) {
  if (done) done(false);
}

}  // namespace tandrel::platform::wayland
