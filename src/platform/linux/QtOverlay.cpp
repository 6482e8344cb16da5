// The capture overlay: a frameless window above everything, over the whole virtual
// desktop, shading it and hiding the pointer. With a compositor the window is blended
// over the live desktop; without one it shows a darkened picture of the desktop taken
// as it goes up.
#include "platform/linux/QtOverlay.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>
#include <xcb/xcb.h>

namespace tandrel::platform::linux_desktop {

namespace {

xcb_connection_t* Connection() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The window that has the keyboard focus, to give it back when the overlay goes.
xcb_window_t FocusedWindow() {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return XCB_NONE;
  xcb_get_input_focus_reply_t* reply =
      xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  if (reply == nullptr) return XCB_NONE;
  const xcb_window_t focus = reply->focus;
  free(reply);
  return focus;
}

// Whether a compositing manager runs on the default screen.
bool Compositing() {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return false;
  const char* name = "_NET_WM_CM_S0";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (atom == nullptr) return false;
  const xcb_atom_t selection = atom->atom;
  free(atom);
  if (selection == XCB_NONE) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  const bool owned = owner != nullptr && owner->owner != XCB_NONE;
  free(owner);
  return owned;
}

void GiveFocusTo(xcb_window_t window) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr || window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT) return;
  // Checked, so that a window closed meanwhile costs an ignored error, not the program.
  xcb_generic_error_t* error = xcb_request_check(
      connection, xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
  free(error);
}

// Holds the pointer for the overlay without asking for its motion: while input is
// forwarded the raw events carry every move, and motion delivered to the window as well
// would wake the toolkit and the X server once more per move for nothing. Buttons still
// come (the wheel, where raw capture cannot run).
bool GrabPointerWithoutMotion(xcb_window_t window) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return false;
  const auto mask = static_cast<std::uint16_t>(XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE);
  xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
      connection,
      xcb_grab_pointer(connection, 0, window, mask, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                       XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  const bool grabbed = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
  free(reply);
  return grabbed;
}

void UngrabPointer() {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return;
  xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
  xcb_flush(connection);
}

}  // namespace

class OverlayWidget final : public QWidget {
 public:
  OverlayWidget()
      : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                             Qt::X11BypassWindowManagerHint) {
    setObjectName("TFormMouseCapture");
    setWindowTitle("FormMouseCapture");
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    setCursor(Qt::BlankCursor);
    setMouseTracking(true);
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    QPalette shade = palette();
    shade.setColor(QPalette::Window, QColor(0x20, 0x24, 0x2a));
    setPalette(shade);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

  OverlayHandlers handlers;
  bool grabbing = false;
  bool pointerGrabbed = false;  // our own grab, without motion
  xcb_window_t previousFocus = XCB_NONE;
  int alpha = 21;
  QPixmap desktop;  // the desktop as it was, when no compositor blends the window

  void ApplyShade() {
    if (Compositing()) {
      desktop = QPixmap();
      setWindowOpacity(static_cast<qreal>(alpha) / 255.0);
    } else {
      setWindowOpacity(1.0);
      if (!isVisible()) {
        QScreen* screen = QGuiApplication::primaryScreen();
        desktop = screen != nullptr ? screen->grabWindow(0) : QPixmap();
      }
    }
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QColor shade = palette().color(QPalette::Window);
    if (desktop.isNull()) {
      painter.fillRect(rect(), shade);
      return;
    }
    painter.drawPixmap(rect(), desktop);
    QColor veil = shade;
    veil.setAlpha(alpha);
    painter.fillRect(rect(), veil);
  }

  void keyPressEvent(QKeyEvent* event) override {
    event->accept();
    if (handlers.KeyDown) handlers.KeyDown();
  }
  void keyReleaseEvent(QKeyEvent* event) override { event->accept(); }
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (handlers.MouseDown) handlers.MouseDown();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    event->accept();
    if (handlers.MouseMove) handlers.MouseMove();
  }
  void wheelEvent(QWheelEvent* event) override {
    event->accept();
    const QPoint delta = event->angleDelta();
    if (delta.y() != 0 && handlers.MouseWheel) handlers.MouseWheel(delta.y());
    if (delta.x() != 0 && handlers.MouseWheelHorz) handlers.MouseWheelHorz(-delta.x());
  }
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (handlers.CloseRequested) handlers.CloseRequested();
  }
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    std::vector<std::string> paths;
    for (const QUrl& url : event->mimeData()->urls())
      if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    event->acceptProposedAction();
    if (!paths.empty() && handlers.DropFiles) handlers.DropFiles(paths);
  }
};

QtOverlay::QtOverlay() : widget_(std::make_unique<OverlayWidget>()) {}
QtOverlay::~QtOverlay() = default;

void QtOverlay::SetHandlers(OverlayHandlers handlers) { widget_->handlers = std::move(handlers); }

void QtOverlay::Show(const Rect& bounds, bool grabInput) {
  OverlayWidget& w = *widget_;
  if (!w.isVisible()) {
    w.previousFocus = FocusedWindow();
    w.ApplyShade();
  }
  w.setFixedSize(bounds.width, bounds.height);
  w.setGeometry(bounds.left, bounds.top, bounds.width, bounds.height);
  w.show();
  w.raise();
  w.activateWindow();
  w.setFocus();
  w.pointerGrabbed = false;
  if (grabInput) {
    w.pointerGrabbed = GrabPointerWithoutMotion(static_cast<xcb_window_t>(w.winId()));
    if (!w.pointerGrabbed) w.grabMouse(Qt::BlankCursor);
    w.grabKeyboard();
  }
  w.grabbing = grabInput;
}

void QtOverlay::Hide() {
  OverlayWidget& w = *widget_;
  if (w.grabbing) {
    w.releaseKeyboard();
    if (w.pointerGrabbed) {
      UngrabPointer();
    } else {
      w.releaseMouse();
    }
    w.grabbing = false;
    w.pointerGrabbed = false;
  }
  if (!w.isVisible()) return;
  w.hide();
  w.desktop = QPixmap();
  GiveFocusTo(w.previousFocus);
  w.previousFocus = XCB_NONE;
}

bool QtOverlay::IsShown() const { return widget_->isVisible(); }

void QtOverlay::SetOpacity(int alpha) {
  widget_->alpha = alpha & 0xFF;
  if (widget_->isVisible()) widget_->ApplyShade();
}

}  // namespace tandrel::platform::linux_desktop
