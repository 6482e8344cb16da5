// What the input devices of an EIS server are taken to be: their regions checked and
// bounded, the span absolute positions are spread over.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

struct ei_device;

namespace tandrel::platform::wayland {

// Limits on what a server may declare; past them a region or a device is left out.
inline constexpr std::uint32_t RegionSideMax = 1 << 16;    // pixels a side
inline constexpr std::uint32_t RegionOffsetMax = 1 << 20;  // pixels from the desktop's corner
inline constexpr std::size_t RegionsMax = 64;
inline constexpr std::size_t DevicesMax = 64;

struct EiRegion {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool Contains(std::int64_t px, std::int64_t py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// The regions of a device that are usable: none of zero size, none too large or too far.
std::vector<EiRegion> RegionsOf(ei_device* device);

// Where 0..65535 on both axes lands on the union of `regions`, clamped into the region
// nearest to it (the union may have holes, where no screen is); none without regions.
std::optional<std::pair<double, double>> AbsolutePoint(const std::vector<EiRegion>& regions, std::int32_t x,
                                                       std::int32_t y);

}  // namespace tandrel::platform::wayland
