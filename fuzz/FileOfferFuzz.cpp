// Feeds arbitrary messages to the FileOffer decoder: a refused message leaves nothing behind,
// an accepted one lends only bytes of the message and survives a round trip.
#include "FileFuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::wire;
  using namespace tandrel::fuzz;
  const std::span<const std::uint8_t> message(data, size);
  FileOffer offer;
  if (!Decode(message, offer)) {
    if (!offer.Title.empty() || offer.FileCount != 0) std::abort();
    return 0;
  }
  Inside(message, offer.Title);
  if (offer.Title.find(char{0}) != std::string_view::npos) std::abort();
  std::vector<std::uint8_t> encoded;
  FileOffer again;
  if (!Encode(offer, encoded) || !Decode(encoded, again) || again.Title != offer.Title ||
      again.FileCount != offer.FileCount)
    std::abort();
  return 0;
}
