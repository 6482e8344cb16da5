// The overlay's shade on a desktop without a compositor: each channel is what the
// toolkit's painter made of it, and on a private Xvfb display the window shows the
// desktop under it with the shade laid over, pixel for pixel, while this process holds
// none of it.
#include "platform/linux/x11/DesktopShade.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <memory>

#include "e2e/Harness.h"

namespace tandrel::e2e {
namespace {

using platform::linux_desktop::DesktopShade;
using platform::linux_desktop::ShadeChannel;
using platform::linux_desktop::ShadeColour;

constexpr ShadeColour Shade{0x20, 0x24, 0x2a};

TEST(DesktopShade, EveryChannelIsWhatThePainterMadeOfIt) {
  for (int alpha : {0, 1, 21, 100, 128, 201, 254, 255}) {
    QImage image(256, 1, QImage::Format_RGB32);
    for (int v = 0; v < 256; ++v) image.setPixel(v, 0, qRgb(v, 255 - v, (v * 7) & 0xFF));
    {
      QPainter painter(&image);
      painter.fillRect(image.rect(), QColor(Shade.red, Shade.green, Shade.blue, alpha));
    }
    for (int v = 0; v < 256; ++v) {
      const QRgb painted = image.pixel(v, 0);
      ASSERT_EQ(qRed(painted), ShadeChannel(static_cast<unsigned>(v), Shade.red, alpha)) << alpha << " " << v;
      ASSERT_EQ(qGreen(painted), ShadeChannel(static_cast<unsigned>(255 - v), Shade.green, alpha)) << alpha;
      ASSERT_EQ(qBlue(painted), ShadeChannel(static_cast<unsigned>((v * 7) & 0xFF), Shade.blue, alpha)) << alpha;
    }
  }
}

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};

std::uint32_t Pixel(int x, int y) {
  // Bands of colour across the screen and a ramp down it: every channel value appears.
  return static_cast<std::uint32_t>((((x / 37) * 53) & 0xFF) << 16 | (y & 0xFF) << 8 | ((x + y) & 0xFF));
}

TEST(DesktopShade, TheWindowShowsTheDesktopUnderItShaded) {
  VirtualDisplay display("640x480x24");
  ASSERT_TRUE(display.Ready());
  setenv("DISPLAY", display.Name().c_str(), 1);
  xcb_connection_t* connection = xcb_connect(display.Name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(connection), 0);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> closing(connection, xcb_disconnect);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;

  // The desktop: the pattern drawn on the root window, a column at a time.
  const xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, screen->root, 0, nullptr);
  for (int x = 0; x < 640; ++x)
    for (int y = 0; y < 480; y += 1) {
      const std::uint32_t colour[] = {Pixel(x, y)};
      xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, colour);
      const xcb_point_t point{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
      xcb_poly_point(connection, XCB_COORD_MODE_ORIGIN, screen->root, gc, 1, &point);
    }

  // A window over part of it, shaded as the overlay is, then shown.
  const int left = 40, top = 30, width = 500, height = 400, alpha = 21;
  const xcb_window_t window = xcb_generate_id(connection);
  const std::uint32_t attributes[] = {1};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, left, top, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, attributes);
  DesktopShade shade(connection);
  shade.TakeDesktop(left, top, width, height);
  shade.ApplyTo(window, Shade, alpha);
  xcb_map_window(connection, window);
  free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));  // a round trip

  std::unique_ptr<xcb_get_image_reply_t, FreeReply> image(xcb_get_image_reply(
      connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 640, 480, ~0u), nullptr));
  ASSERT_NE(image, nullptr);
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
  int wrong = 0;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      const std::uint32_t below = Pixel(x, y);
      std::uint32_t expected = below;
      if (x >= left && x < left + width && y >= top && y < top + height)
        expected = static_cast<std::uint32_t>(ShadeChannel((below >> 16) & 0xFF, Shade.red, alpha)) << 16 |
                   static_cast<std::uint32_t>(ShadeChannel((below >> 8) & 0xFF, Shade.green, alpha)) << 8 |
                   ShadeChannel(below & 0xFF, Shade.blue, alpha);
      if ((pixels[y * 640 + x] & 0xFFFFFF) != expected && ++wrong <= 5)
        ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << (pixels[y * 640 + x] & 0xFFFFFF)
                      << " instead of " << expected;
    }
  EXPECT_EQ(wrong, 0);

  shade.Release(window);
  xcb_destroy_window(connection, window);
  xcb_flush(connection);
}

}  // namespace
}  // namespace tandrel::e2e
