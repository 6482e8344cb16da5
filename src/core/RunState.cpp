// Derived screen figures of the run state.
#include "core/RunState.h"

#include <cfenv>
#include <cmath>

namespace tandrel::core {

std::uint32_t ComputeScreenDiagonal(std::int64_t width, std::int64_t height) {
  const long double w = static_cast<long double>(width);
  const long double h = static_cast<long double>(height);
  const long double scaled = std::sqrt(w * w + h * h) * 256.0L;
  // nearbyint rounds with the current mode, which is to-nearest-even by default.
  const int previous = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const long double rounded = std::nearbyint(scaled);
  std::fesetround(previous);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(rounded));
}

std::int32_t ComputeBorderMargin(std::int64_t desktopHeight, std::int32_t percentage) {
  const std::int64_t margin = desktopHeight * (100 - static_cast<std::int64_t>(percentage)) / 200;
  return static_cast<std::int32_t>(margin);
}

}  // namespace tandrel::core
