// The capture overlay: a frameless window above everything, over the whole virtual
// desktop, shading it and hiding the pointer. With a compositor the window is blended
// over the live desktop; without one it shows a darkened picture of the desktop taken
// as it goes up. Either way the X server paints it, from the window's background: the
// window has no backing store and this process keeps no picture of the screen.
#include "platform/linux/x11/QtOverlay.h"

#include <malloc.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>

#include "platform/linux/x11/DesktopShade.h"
#include "platform/linux/x11/XdndDropTarget.h"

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

xcb_atom_t CompositorSelection() {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return XCB_NONE;
  const char* name = "_NET_WM_CM_S0";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (atom == nullptr) return XCB_NONE;
  const xcb_atom_t selection = atom->atom;
  free(atom);
  return selection;
}

// Whether a compositing manager runs on the default screen: one round trip.
bool Compositing(xcb_atom_t selection) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr || selection == XCB_NONE) return false;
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

// The toolkit's own connection, as Xlib knows it (for the XInput2 calls xcb lacks here).
Display* ToolkitDisplay() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->display() : nullptr;
}

// The toolkit asks for the XInput2 events of every window it makes from all devices, the
// physical ones included, and those reach the overlay under the grab above (which holds
// the virtual core pointer only): a wake-up of the toolkit's event thread and of the loop
// per forwarded move, for an event it then drops. While the overlay holds its grabs it
// keeps everything else the toolkit asked for, without motion; as a shade alone it has
// motion again (a local move is what hands the input back then).
void SetToolkitMotion(xcb_window_t window, bool wanted) {
  Display* display = ToolkitDisplay();
  if (display == nullptr) return;
  int count = 0;
  XIEventMask* masks = XIGetSelectedEvents(display, window, &count);
  if (masks == nullptr) return;
  for (int i = 0; i < count; ++i) {
    XIEventMask& mask = masks[i];
    // Only a selection the toolkit made with the buttons: never one made for motion alone.
    if (mask.mask_len * 8 <= XI_Motion || !XIMaskIsSet(mask.mask, XI_ButtonPress)) continue;
    if ((XIMaskIsSet(mask.mask, XI_Motion) != 0) == wanted) continue;
    if (wanted)
      XISetMask(mask.mask, XI_Motion);
    else
      XIClearMask(mask.mask, XI_Motion);
    XISelectEvents(display, window, &mask, 1);
  }
  XFree(masks);
  XFlush(display);
}

// The first XInput2 call on the toolkit's display sets the extension up there (several
// round trips): made once at start-up rather than at the first crossing.
void PrepareToolkitSelection(xcb_window_t window) {
  Display* display = ToolkitDisplay();
  if (display == nullptr) return;
  int count = 0;
  if (XIEventMask* masks = XIGetSelectedEvents(display, window, &count)) XFree(masks);
}

// A drag's source tells the window under the pointer of the drag only when the pointer
// moves: one pixel's move inwards, made after the overlay has been mapped on the same
// connection, lets the source find the overlay that came up under the pointer.
void NudgePointer(xcb_window_t window, int middleX) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return;
  xcb_query_pointer_reply_t* pointer =
      xcb_query_pointer_reply(connection, xcb_query_pointer(connection, window), nullptr);
  if (pointer == nullptr) return;
  const std::int16_t inward = pointer->root_x < middleX ? 1 : -1;
  free(pointer);
  xcb_warp_pointer(connection, XCB_NONE, XCB_NONE, 0, 0, 0, 0, inward, 0);
  xcb_flush(connection);
}

void UngrabPointer() {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return;
  xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
  xcb_flush(connection);
}

// The shade's colour, and its opacity until the grey-out amount is applied.
constexpr ShadeColour Shade{0x20, 0x24, 0x2a};
constexpr int InitialAlpha = 21;

}  // namespace

class OverlayWindow final : public QWindow {
 public:
  OverlayWindow() : shade(Connection()) {
    setFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::X11BypassWindowManagerHint);
    setObjectName("TFormMouseCapture");
    setTitle("FormMouseCapture");
    // What can be asked once is asked now, not while input changes hands: the native
    // window and its blank pointer (the toolkit looks the pointer's theme up on disk), the
    // XInput2 selection's first use, the compositor's selection, how the server renders.
    create();
    setCursor(Qt::BlankCursor);
    PrepareToolkitSelection(Native());
    compositorSelection = CompositorSelection();
    shade.Prepare();
    drop = std::make_unique<XdndDropTarget>(
        Connection(), Native(),
        [this](const std::vector<std::string>& paths) {
          if (handlers.DropFiles) handlers.DropFiles(paths);
        },
        [this] { TakeGrabs(); });
    // A drag held by the peer's button: once it has come, it only waits to be taken; an
    // answer ends the wait.
    drop->SetWatch({[this] { dragComes.stop(); },
                    [this](bool accepted) { AnswerHeldDrag(accepted); }});
    for (QTimer* timer : {&dragComes, &dragTaken}) {
      timer->setSingleShot(true);
      QObject::connect(timer, &QTimer::timeout, [this] { AnswerHeldDrag(false); });
    }
    // A drag that crosses the edge holds the pointer (and often the keyboard) itself, so
    // the overlay comes up under it without its grabs: they are taken as soon as the drag
    // lets go, while the input already goes to the other computer.
    grabRetry.setInterval(50);
    QObject::connect(&grabRetry, &QTimer::timeout, [this] { TakeGrabs(); });
  }

  OverlayHandlers handlers;
  // The wait for a held drag to be taken (TakeHeldDrag), and its two bounds.
  std::function<void(bool taken)> heldDrag;
  QTimer dragComes;
  QTimer dragTaken;
  bool grabbing = false;
  bool pointerGrabbed = false;  // our own grab, without motion
  bool keyboardGrabbed = false;
  QTimer grabRetry;
  std::unique_ptr<XdndDropTarget> drop;
  xcb_window_t previousFocus = XCB_NONE;
  int alpha = InitialAlpha;
  DesktopShade shade;
  xcb_atom_t compositorSelection = XCB_NONE;

  xcb_window_t Native() { return static_cast<xcb_window_t>(winId()); }

  // Before the window maps, while the desktop is still in view.
  void TakeShade(const Rect& bounds) {
    const bool compositing = Compositing(compositorSelection);
    if (!compositing) shade.TakeDesktop(bounds.left, bounds.top, bounds.width, bounds.height);
    ApplyShade(compositing);
  }

  void ApplyShade(bool compositing) {
    setOpacity(compositing ? static_cast<qreal>(alpha) / 255.0 : 1.0);
    shade.ApplyTo(Native(), Shade, alpha);
  }

  // The grabs not held yet, while the overlay should hold them; tried again until both are.
  void TakeGrabs() {
    if (!grabbing || !isVisible()) return grabRetry.stop();
    if (!pointerGrabbed) {
      SetToolkitMotion(Native(), false);
      pointerGrabbed = GrabPointerWithoutMotion(Native());
    }
    if (!keyboardGrabbed) keyboardGrabbed = setKeyboardGrabEnabled(true);
    if (pointerGrabbed && keyboardGrabbed) {
      grabRetry.stop();
    } else if (!grabRetry.isActive()) {
      grabRetry.start();
    }
  }

  void ReleaseGrabs() {
    grabRetry.stop();
    if (keyboardGrabbed) setKeyboardGrabEnabled(false);
    if (pointerGrabbed) {
      UngrabPointer();
      SetToolkitMotion(Native(), true);
    }
    grabbing = false;
    keyboardGrabbed = false;
    pointerGrabbed = false;
  }

  void AnswerHeldDrag(bool taken) {
    if (!heldDrag) return;
    std::function<void(bool)> done = std::move(heldDrag);
    EndHeldDragWait();
    // The source has the overlay's answer before the button comes up on the other
    // connection: a source that finds no answer at the release may end the drag.
    if (taken) drop->Sync();
    done(taken);
  }

  void EndHeldDragWait() {
    heldDrag = nullptr;
    dragComes.stop();
    dragTaken.stop();
  }

  void DropShade() {
    shade.Release(Native());
    // The bands of the shading and the toolkit's bookkeeping of a shown window leave
    // freed memory behind; give it back now that the overlay is down.
    malloc_trim(0);
  }

 protected:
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
};

QtOverlay::QtOverlay() : window_(std::make_unique<OverlayWindow>()) {}
QtOverlay::~QtOverlay() = default;

void QtOverlay::SetHandlers(OverlayHandlers handlers) { window_->handlers = std::move(handlers); }

void QtOverlay::Show(const Rect& bounds, bool grabInput) {
  OverlayWindow& w = *window_;
  if (!w.isVisible()) {
    w.previousFocus = FocusedWindow();
    w.TakeShade(bounds);
  }
  w.setMinimumSize(QSize(bounds.width, bounds.height));
  w.setMaximumSize(QSize(bounds.width, bounds.height));
  w.setGeometry(bounds.left, bounds.top, bounds.width, bounds.height);
  w.show();
  w.raise();
  w.requestActivate();
  if (grabInput) {
    w.grabbing = true;
    w.TakeGrabs();
  } else {
    w.ReleaseGrabs();
  }
}

void QtOverlay::Hide() {
  OverlayWindow& w = *window_;
  w.EndHeldDragWait();
  w.ReleaseGrabs();
  if (!w.isVisible()) return;
  w.hide();
  w.DropShade();
  GiveFocusTo(w.previousFocus);
  w.previousFocus = XCB_NONE;
}

bool QtOverlay::IsShown() const { return window_->isVisible(); }

void QtOverlay::SetOpacity(int alpha) {
  window_->alpha = alpha & 0xFF;
  if (window_->isVisible()) window_->ApplyShade(Compositing(window_->compositorSelection));
}

void QtOverlay::TakeHeldDrag(int comeMs, int takeMs, std::function<void(bool taken)> done) {
  OverlayWindow& w = *window_;
  w.EndHeldDragWait();
  if (!w.isVisible() || !w.drop->DragSelectionOwned()) return done(false);
  if (w.drop->Accepted()) {
    w.drop->Sync();
    return done(true);
  }
  if (w.drop->Refused()) return done(false);
  w.heldDrag = std::move(done);
  w.dragTaken.start(takeMs);
  if (!w.drop->Entered()) {
    w.dragComes.start(comeMs);
    NudgePointer(w.Native(), w.geometry().center().x());
  }
}

}  // namespace tandrel::platform::linux_desktop
