// Feeds arbitrary messages to the FileFirstChunk decoder: a refused message leaves nothing behind,
// an accepted one lends only bytes of the message and survives a round trip.
#include "FileFuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::wire;
  using namespace tandrel::fuzz;
  const std::span<const std::uint8_t> message(data, size);
  FileFirstChunk first;
  if (!Decode(message, first)) {
    if (!first.Data.empty() || !first.Path.empty()) std::abort();
    return 0;
  }
  Inside(message, first.Path);
  Inside(message, first.Data);
  if (first.ChunkCount < 2 || first.Data.size() != FileChunkSize) std::abort();
  std::vector<std::uint8_t> encoded;
  FileFirstChunk again;
  if (!Encode(first, encoded) || !Decode(encoded, again) || again.Path != first.Path ||
      again.ChunkCount != first.ChunkCount || !SameBytes(again.Data, first.Data))
    std::abort();
  return 0;
}
