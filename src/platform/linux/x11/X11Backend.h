// The X11 backend: this display's input through X11Input (its own Xlib connection, watched
// by the loop), the selections through X11Clipboard, and the capture overlay, whose window
// grabs through X11. Nothing of X or Qt leaks through this header.
#pragma once

#include <memory>

#include "platform/linux/Backend.h"

class QSocketNotifier;

namespace tandrel::platform::linux_desktop {

class QtOverlay;
class X11Clipboard;
class X11Input;

class X11Backend final : public Backend {
 public:
  // On $DISPLAY; needs the toolkit's application to exist.
  explicit X11Backend(BackendNeeds needs);
  ~X11Backend() override;
  X11Backend(const X11Backend&) = delete;
  X11Backend& operator=(const X11Backend&) = delete;

  InputDesk& Input() override;
  Overlay& CaptureOverlay() override;
  Clipboard& SystemClipboard() override;
  void Start() override;

 private:
  BackendNeeds needs_;
  std::unique_ptr<X11Input> input_;
  std::unique_ptr<QSocketNotifier> inputNotifier_;
  std::unique_ptr<QtOverlay> overlay_;
  std::unique_ptr<X11Clipboard> clipboard_;
};

}  // namespace tandrel::platform::linux_desktop
