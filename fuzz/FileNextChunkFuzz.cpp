// Feeds arbitrary messages to the FileNextChunk decoder: a refused message leaves nothing behind,
// an accepted one lends only bytes of the message and survives a round trip.
#include "FileFuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::wire;
  using namespace tandrel::fuzz;
  const std::span<const std::uint8_t> message(data, size);
  FileNextChunk next;
  if (!Decode(message, next)) {
    if (!next.Data.empty()) std::abort();
    return 0;
  }
  Inside(message, next.Data);
  if (next.Data.size() != FileChunkSize || size != 8 + FileChunkSize) std::abort();
  std::vector<std::uint8_t> encoded;
  if (!Encode(next, encoded) || !SameBytes(encoded, message)) std::abort();
  return 0;
}
