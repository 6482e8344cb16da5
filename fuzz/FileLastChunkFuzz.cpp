// Feeds arbitrary messages to the FileLastChunk decoder: a refused message leaves nothing behind,
// an accepted one lends only bytes of the message and survives a round trip.
#include "FileFuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::wire;
  using namespace tandrel::fuzz;
  const std::span<const std::uint8_t> message(data, size);
  FileLastChunk last;
  if (!Decode(message, last)) {
    if (!last.Data.empty()) std::abort();
    return 0;
  }
  Inside(message, last.Data);
  if (last.Data.empty() || last.Data.size() > FileChunkSize || size != 24 + last.Data.size()) std::abort();
  std::vector<std::uint8_t> encoded;
  if (!Encode(last, encoded) || !SameBytes(encoded, message)) std::abort();
  return 0;
}
