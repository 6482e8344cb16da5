// Shared checks of the file message fuzzers: what a decoder lends lies inside the message,
// and what decodes encodes to a message that decodes to the same fields.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "wire/FileMessages.h"

namespace tandrel::fuzz {

inline void Inside(std::span<const std::uint8_t> message, const void* start, std::size_t size) {
  if (size == 0) return;
  const auto* at = static_cast<const std::uint8_t*>(start);
  if (at < message.data() || at + size > message.data() + message.size()) std::abort();
}
inline void Inside(std::span<const std::uint8_t> message, std::string_view text) {
  Inside(message, text.data(), text.size());
}
inline void Inside(std::span<const std::uint8_t> message, std::span<const std::uint8_t> data) {
  Inside(message, data.data(), data.size());
}

inline bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tandrel::fuzz
