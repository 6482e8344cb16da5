// The regions of an EIS server's devices, bounded, and absolute positions spread over them.
#include "platform/linux/wayland/EiDevices.h"

#include <libei.h>

#include <algorithm>
#include <limits>

namespace tandrel::platform::wayland {

std::vector<EiRegion> RegionsOf(ei_device* device) {
  std::vector<EiRegion> regions;
  for (std::size_t index = 0; index < RegionsMax; ++index) {
    ei_region* region = ei_device_get_region(device, index);
    if (region == nullptr) break;
    const std::uint32_t x = ei_region_get_x(region), y = ei_region_get_y(region);
    const std::uint32_t width = ei_region_get_width(region), height = ei_region_get_height(region);
    if (width == 0 || height == 0 || width > RegionSideMax || height > RegionSideMax || x > RegionOffsetMax ||
        y > RegionOffsetMax)
      continue;
    regions.push_back({x, y, width, height});
  }
  return regions;
}

std::optional<std::pair<double, double>> AbsolutePoint(const std::vector<EiRegion>& regions, std::int32_t x,
                                                       std::int32_t y) {
  if (regions.empty()) return std::nullopt;
  std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left, right = 0, bottom = 0;
  for (const EiRegion& r : regions) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  // As the X11 desktop does: 0 the first pixel, 65535 the last, rounded to the nearest.
  const auto pixel = [](std::int32_t value, std::int64_t start, std::int64_t size) {
    const std::int64_t v = std::clamp<std::int64_t>(value, 0, 65535);
    return start + (v * (std::max<std::int64_t>(size, 1) - 1) + 32767) / 65535;
  };
  const std::int64_t px = pixel(x, left, right - left), py = pixel(y, top, bottom - top);
  // The nearest point of any region: the point itself where one holds it.
  std::int64_t bestX = 0, bestY = 0, bestDistance = std::numeric_limits<std::int64_t>::max();
  for (const EiRegion& r : regions) {
    const std::int64_t cx = std::clamp(px, r.x, r.x + r.width - 1), cy = std::clamp(py, r.y, r.y + r.height - 1);
    const std::int64_t distance = (cx - px) * (cx - px) + (cy - py) * (cy - py);
    if (distance < bestDistance) {
      bestDistance = distance;
      bestX = cx;
      bestY = cy;
    }
  }
  return std::pair<double, double>(static_cast<double>(bestX), static_cast<double>(bestY));
}

}  // namespace tandrel::platform::wayland
