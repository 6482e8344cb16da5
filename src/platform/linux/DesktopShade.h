// The shaded desktop behind the capture overlay when no compositor blends windows: a
// picture of the desktop with the shade laid over it, kept by the X server as the overlay
// window's background, so that this process holds no copy of the screen.
#pragma once

#include <cstdint>

#include <xcb/xcb.h>

namespace tandrel::platform::linux_desktop {

// One 8-bit channel of `below` with `shade` laid over it at `alpha` (0..255), rounded as
// the toolkit's raster painter rounds a source-over fill, so the picture looks as it did
// when the toolkit painted it.
inline std::uint8_t ShadeChannel(std::uint32_t below, std::uint32_t shade, std::uint32_t alpha) {
  auto multiply = [](std::uint32_t value, std::uint32_t by) {
    const std::uint32_t t = value * by;
    return (t + (t >> 8) + 0x80) >> 8;
  };
  return static_cast<std::uint8_t>(multiply(shade, alpha) + multiply(below, 255 - alpha));
}

struct ShadeColour {
  std::uint8_t red = 0, green = 0, blue = 0;
};

class DesktopShade {
 public:
  explicit DesktopShade(xcb_connection_t* connection);
  ~DesktopShade();
  DesktopShade(const DesktopShade&) = delete;
  DesktopShade& operator=(const DesktopShade&) = delete;

  // Copies the part of the desktop under `window`'s coming place (root coordinates), while
  // the window is not yet shown. The copy stays with the X server.
  void TakeDesktop(int left, int top, int width, int height);
  // Makes the desktop copy with `colour` laid over it at `alpha` the background of `window`
  // and has the server repaint it; without a copy (or where the pixels cannot be read),
  // the plain colour.
  void ApplyTo(xcb_window_t window, ShadeColour colour, int alpha);
  // The window's background back to none and the copy released.
  void Release(xcb_window_t window);

 private:
  bool BlendInto(xcb_pixmap_t target, ShadeColour colour, int alpha);
  std::uint32_t PixelOf(ShadeColour colour) const;

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  xcb_pixmap_t desktop_ = XCB_NONE;  // the unshaded copy, for a later change of alpha
  int width_ = 0, height_ = 0;
};

}  // namespace tandrel::platform::linux_desktop
