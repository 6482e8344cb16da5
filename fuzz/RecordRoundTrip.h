// The check every fixed-record fuzzer makes: a short packet is refused with the output
// untouched, and whatever decodes encodes back to the bytes it came from.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace tandrel::fuzz {

// Decodes the packet, aborting on any breach; true when a record came out of it.
template <typename Record>
bool CheckRoundTrip(const std::uint8_t* data, std::size_t size, Record& record) {
  // 0xA5 in every byte: a decoder that wrote any part of a short packet into it would show.
  std::array<std::uint8_t, Record::Size> filler{};
  filler.fill(0xA5);
  Record untouched;
  if (!Decode(filler, untouched)) std::abort();
  record = untouched;
  if (!Decode(std::span<const std::uint8_t>(data, size), record)) {
    if (size >= Record::Size || !(record == untouched)) std::abort();
    return false;
  }
  if (size < Record::Size) std::abort();
  const auto encoded = Encode(record);
  if (std::memcmp(encoded.data(), data, Record::Size) != 0) std::abort();
  return true;
}

}  // namespace tandrel::fuzz
