// The shaded desktop behind the capture overlay when no compositor blends windows: a
// picture of the desktop with the shade laid over it, kept by the X server as the overlay
// window's background, so that this process holds no copy of the screen.
#pragma once

#include <cstdint>

#include <xcb/xcb.h>

namespace tandrel::platform::linux_desktop {

// One 8-bit channel of `below` with `shade` laid over it at `alpha` (0..255), rounded as
// the toolkit's raster painter rounds a source-over fill, so the picture looks as it did
// when the toolkit painted it. The server's rendering may round a channel the other way
// (one step in 255).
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

  // Looks up once what the shading needs of the server (a round trip or two) and makes
  // room for a copy of the whole screen, so that the first shading does neither.
  void Prepare();
  // Copies the part of the desktop under `window`'s coming place (root coordinates), while
  // the window is not yet shown. The copy stays with the X server.
  void TakeDesktop(int left, int top, int width, int height);
  // Lays `colour` over the desktop copy at `alpha`, in place and once, makes it the
  // background of `window` and has the server repaint it; without a copy (or where the
  // pixels cannot be read), the plain colour. Called again while the copy is shaded, it
  // keeps the shade it has: the new alpha shows from the next copy on.
  void ApplyTo(xcb_window_t window, ShadeColour colour, int alpha);
  // The window's background back to none. The server keeps the pixmap (a screen's worth of
  // its memory) for the next copy; it goes with this object.
  void Release(xcb_window_t window);

 private:
  // The shade laid over `target` within the server, by its rendering extension: about a
  // millisecond for a whole screen. False without the extension.
  bool RenderInto(xcb_pixmap_t target, ShadeColour colour, int alpha);
  // Through this process, a band at a time: for servers without the rendering extension.
  bool BlendInto(xcb_pixmap_t target, ShadeColour colour, int alpha);
  std::uint32_t PixelOf(ShadeColour colour) const;
  // desktop_ at this size, kept when it has it already.
  void MakeRoom(int width, int height);

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  xcb_pixmap_t desktop_ = XCB_NONE;  // the copy of the desktop, shaded in place
  int width_ = 0, height_ = 0;
  bool shaded_ = false;  // desktop_ holds the shade laid over
  std::uint32_t renderFormat_ = 0;  // the root visual's picture format; 0 before the first look
  bool renderLooked_ = false;
};

}  // namespace tandrel::platform::linux_desktop
