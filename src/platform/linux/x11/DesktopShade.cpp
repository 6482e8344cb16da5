// The shaded desktop as an X server pixmap. The desktop is copied and shaded within the
// server, by its rendering extension; where there is none, the shading passes through this
// process, a band of rows at a time, so that at no time does it hold more than one band of
// the screen. Input waits while this is done: one copy and one pass, nothing more.
#include "platform/linux/x11/DesktopShade.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <xcb/render.h>

namespace tandrel::platform::linux_desktop {

namespace {

// Rows read, shaded and written back at a time: about a quarter of a megabyte on a wide
// screen.
constexpr std::size_t BandBytes = 256 * 1024;

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

int ShiftOf(std::uint32_t mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

std::uint32_t Scaled(std::uint8_t value, std::uint32_t mask) {
  const int shift = ShiftOf(mask);
  const std::uint32_t top = mask >> shift;
  return ((value * top + 127) / 255) << shift;
}

// The screen $DISPLAY names, as the toolkit's connection uses it.
xcb_screen_t* DefaultScreen(xcb_connection_t* connection) {
  int screen = 0;
  char* host = nullptr;
  int display = 0;
  if (xcb_parse_display(nullptr, &host, &display, &screen) == 0) screen = 0;
  std::free(host);
  for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection)); roots.rem != 0; xcb_screen_next(&roots), --screen)
    if (screen == 0) return roots.data;
  return nullptr;
}

xcb_visualtype_t* RootVisual(xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem != 0; xcb_depth_next(&depths))
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem != 0; xcb_visualtype_next(&visuals))
      if (visuals.data->visual_id == screen->root_visual) return visuals.data;
  return nullptr;
}

int BitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem != 0; xcb_format_next(&formats))
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  return 0;
}

}  // namespace

DesktopShade::DesktopShade(xcb_connection_t* connection) : connection_(connection) {}

DesktopShade::~DesktopShade() {
  if (desktop_ != XCB_NONE && connection_ != nullptr) {
    xcb_free_pixmap(connection_, desktop_);
    xcb_flush(connection_);
  }
}

void DesktopShade::TakeDesktop(int left, int top, int width, int height) {
  if (connection_ == nullptr || width <= 0 || height <= 0) return;
  if (screen_ == nullptr) screen_ = DefaultScreen(connection_);
  if (screen_ == nullptr) return;
  MakeRoom(width, height);
  shaded_ = false;
  // What the screen shows, the windows on the desktop included.
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
  xcb_create_gc(connection_, gc, desktop_, XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES, values);
  xcb_copy_area(connection_, screen_->root, desktop_, gc, static_cast<std::int16_t>(left),
                static_cast<std::int16_t>(top), 0, 0, static_cast<std::uint16_t>(width),
                static_cast<std::uint16_t>(height));
  xcb_free_gc(connection_, gc);
}

// A new pixmap costs the server ten milliseconds and more of a full screen's first
// writes, all of it while input waits to change hands: the pixmap is made once, filled
// once, and kept for the next time.
void DesktopShade::MakeRoom(int width, int height) {
  if (desktop_ != XCB_NONE && width == width_ && height == height_) return;
  if (desktop_ == XCB_NONE) desktop_ = xcb_generate_id(connection_);
  else xcb_free_pixmap(connection_, desktop_);
  width_ = width;
  height_ = height;
  xcb_create_pixmap(connection_, screen_->root_depth, desktop_, screen_->root, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  const std::uint32_t values[] = {0};
  xcb_create_gc(connection_, gc, desktop_, XCB_GC_GRAPHICS_EXPOSURES, values);
  const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(connection_, desktop_, gc, 1, &whole);
  xcb_free_gc(connection_, gc);
}

void DesktopShade::ApplyTo(xcb_window_t window, ShadeColour colour, int alpha) {
  if (connection_ == nullptr || window == XCB_NONE) return;
  if (screen_ == nullptr) screen_ = DefaultScreen(connection_);
  if (screen_ == nullptr) return;
  // The copy is shaded where it stands, once: a new alpha while the window is up (no
  // copy of the plain desktop is kept for it) shows from the next time it goes up.
  if (desktop_ != XCB_NONE && !shaded_)
    shaded_ = RenderInto(desktop_, colour, alpha & 0xFF) || BlendInto(desktop_, colour, alpha & 0xFF);
  if (shaded_) {
    const std::uint32_t background[] = {desktop_};
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXMAP, background);
  } else {
    const std::uint32_t background[] = {PixelOf(colour)};
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXEL, background);
  }
  xcb_clear_area(connection_, 0, window, 0, 0, 0, 0);
  xcb_flush(connection_);
}

void DesktopShade::Prepare() {
  if (connection_ == nullptr || renderLooked_) return;
  if (screen_ == nullptr) screen_ = DefaultScreen(connection_);
  if (screen_ == nullptr) return;
  renderLooked_ = true;
  if (desktop_ == XCB_NONE) {
    MakeRoom(screen_->width_in_pixels, screen_->height_in_pixels);
    xcb_flush(connection_);
  }
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_render_id);
  if (extension == nullptr || extension->present == 0) return;
  Reply<xcb_render_query_pict_formats_reply_t> formats(
      xcb_render_query_pict_formats_reply(connection_, xcb_render_query_pict_formats(connection_), nullptr));
  if (formats == nullptr) return;
  for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats.get()); screens.rem != 0;
       xcb_render_pictscreen_next(&screens))
    for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem != 0;
         xcb_render_pictdepth_next(&depths))
      for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem != 0;
           xcb_render_pictvisual_next(&visuals))
        if (visuals.data->visual == screen_->root_visual) renderFormat_ = visuals.data->format;
}

bool DesktopShade::RenderInto(xcb_pixmap_t target, ShadeColour colour, int alpha) {
  Prepare();
  if (renderFormat_ == 0) return false;
  const xcb_render_picture_t picture = xcb_generate_id(connection_);
  xcb_render_create_picture(connection_, picture, target, renderFormat_, 0, nullptr);
  // A premultiplied colour whose 8-bit channels are the painter's own products.
  auto channel = [&](std::uint8_t value) {
    const std::uint32_t t = static_cast<std::uint32_t>(value) * static_cast<std::uint32_t>(alpha);
    return static_cast<std::uint16_t>(((t + (t >> 8) + 0x80) >> 8) * 257);
  };
  const xcb_render_color_t shade{channel(colour.red), channel(colour.green), channel(colour.blue),
                                 static_cast<std::uint16_t>(alpha * 257)};
  const xcb_rectangle_t whole{0, 0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
  xcb_render_fill_rectangles(connection_, XCB_RENDER_PICT_OP_OVER, picture, shade, 1, &whole);
  xcb_render_free_picture(connection_, picture);
  return true;
}

void DesktopShade::Release(xcb_window_t window) {
  if (connection_ == nullptr) return;
  if (window != XCB_NONE) {
    const std::uint32_t background[] = {XCB_BACK_PIXMAP_NONE};
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXMAP, background);
  }
  shaded_ = false;
  xcb_flush(connection_);
}

bool DesktopShade::BlendInto(xcb_pixmap_t target, ShadeColour colour, int alpha) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const xcb_visualtype_t* visual = RootVisual(screen_);
  // True colour at 32 bits a pixel, 8 bits a channel: every X server of today. Anything
  // else gets the plain colour.
  if (visual == nullptr || BitsPerPixel(setup, screen_->root_depth) != 32) return false;
  const std::array<std::uint32_t, 3> masks{visual->red_mask, visual->green_mask, visual->blue_mask};
  const std::array<std::uint8_t, 3> shade{colour.red, colour.green, colour.blue};
  std::array<int, 3> byteOf{};
  for (std::size_t c = 0; c < 3; ++c) {
    const int shift = ShiftOf(masks[c]);
    if ((masks[c] >> shift) != 0xFF || shift % 8 != 0) return false;
    byteOf[c] = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? shift / 8 : 3 - shift / 8;
  }
  std::array<std::array<std::uint8_t, 256>, 3> table{};
  for (std::size_t c = 0; c < 3; ++c)
    for (std::uint32_t v = 0; v < 256; ++v)
      table[c][v] = ShadeChannel(v, shade[c], static_cast<std::uint32_t>(alpha));

  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  const std::size_t maxRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(connection_)) * 4;
  std::size_t rows = std::max<std::size_t>(1, std::min(BandBytes, maxRequest - 64) / stride);
  rows = std::min(rows, static_cast<std::size_t>(height_));
  if (rows * stride + 64 > maxRequest) return false;

  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  const std::uint32_t values[] = {0};
  xcb_create_gc(connection_, gc, target, XCB_GC_GRAPHICS_EXPOSURES, values);
  auto request = [&](int y) {
    const auto band = static_cast<std::uint16_t>(std::min<std::size_t>(rows, static_cast<std::size_t>(height_ - y)));
    return xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, desktop_, 0, static_cast<std::int16_t>(y),
                         static_cast<std::uint16_t>(width_), band, ~0u);
  };
  bool whole = true;
  // The next band is asked for before this one is shaded, so the server reads while we work.
  xcb_get_image_cookie_t next = request(0);
  for (int y = 0; y < height_;) {
    const auto band = static_cast<std::uint16_t>(std::min<std::size_t>(rows, static_cast<std::size_t>(height_ - y)));
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(connection_, next, nullptr));
    if (y + band < height_) next = request(y + band);
    const std::size_t bytes = stride * band;
    if (image == nullptr || static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < bytes) {
      whole = false;
      if (y + band < height_) std::free(xcb_get_image_reply(connection_, next, nullptr));
      break;
    }
    std::uint8_t* pixels = xcb_get_image_data(image.get());
    for (std::size_t at = 0; at < bytes; at += 4)
      for (std::size_t c = 0; c < 3; ++c) pixels[at + byteOf[c]] = table[c][pixels[at + byteOf[c]]];
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc, static_cast<std::uint16_t>(width_), band, 0,
                  static_cast<std::int16_t>(y), 0, screen_->root_depth, static_cast<std::uint32_t>(bytes), pixels);
    y += band;
  }
  xcb_free_gc(connection_, gc);
  return whole;
}

std::uint32_t DesktopShade::PixelOf(ShadeColour colour) const {
  const xcb_visualtype_t* visual = screen_ != nullptr ? RootVisual(screen_) : nullptr;
  if (visual == nullptr) return screen_ != nullptr ? screen_->black_pixel : 0;
  return Scaled(colour.red, visual->red_mask) | Scaled(colour.green, visual->green_mask) |
         Scaled(colour.blue, visual->blue_mask);
}

}  // namespace tandrel::platform::linux_desktop
