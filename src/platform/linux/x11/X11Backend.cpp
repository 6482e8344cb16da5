// The X11 backend composed: the input connection watched by the loop, the overlay and the
// clipboard.
#include "platform/linux/x11/X11Backend.h"

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <string>
#include <utility>

#include "platform/linux/x11/QtOverlay.h"
#include "platform/linux/x11/X11Clipboard.h"
#include "platform/linux/x11/X11Input.h"

namespace tandrel::platform::linux_desktop {

X11Backend::X11Backend(BackendNeeds needs)
    : needs_(std::move(needs)),
      input_(std::make_unique<X11Input>(std::string())),
      overlay_(std::make_unique<QtOverlay>()),
      clipboard_(std::make_unique<X11Clipboard>(needs_.loop)) {}

X11Backend::~X11Backend() {
  // No more dispatching into the input while the rest goes.
  inputNotifier_.reset();
}

InputDesk& X11Backend::Input() { return *input_; }
Overlay& X11Backend::CaptureOverlay() { return *overlay_; }
Clipboard& X11Backend::SystemClipboard() { return *clipboard_; }

// The input connection's events are handled as they arrive; and before the loop goes to
// sleep, any that were read while the connection waited for a reply (they do not make the
// socket readable again).
void X11Backend::Start() {
  if (!input_->Connected() || inputNotifier_ != nullptr) return;
  // Logout: the display goes away. End as the Exit command does, from the loop's next
  // turn rather than from inside Xlib.
  input_->SetConnectionLostHandler([this] {
    QTimer::singleShot(0, inputNotifier_.get(), [this] {
      if (needs_.connectionLost) needs_.connectionLost();
    });
  });
  inputNotifier_ = std::make_unique<QSocketNotifier>(input_->Fd(), QSocketNotifier::Read);
  QObject::connect(inputNotifier_.get(), &QSocketNotifier::activated, [this] { input_->Dispatch(); });
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   inputNotifier_.get(), [this] { input_->DispatchQueued(); });
}

std::unique_ptr<Backend> CreateX11Backend(BackendNeeds needs) {
  return std::make_unique<X11Backend>(std::move(needs));
}

}  // namespace tandrel::platform::linux_desktop
