// Feeds arbitrary messages to the FileWhole decoder: a refused message leaves nothing behind,
// an accepted one lends only bytes of the message and survives a round trip.
#include "FileFuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::wire;
  using namespace tandrel::fuzz;
  const std::span<const std::uint8_t> message(data, size);
  FileWhole whole;
  if (!Decode(message, whole)) {
    if (!whole.Data.empty() || !whole.Path.empty()) std::abort();
    return 0;
  }
  Inside(message, whole.Path);
  Inside(message, whole.Data);
  // The path field holds at least the path: 40 bytes of fields besides.
  if (whole.Data.size() > FileChunkSize || 40 + whole.Path.size() + whole.Data.size() > size) std::abort();
  std::vector<std::uint8_t> encoded;
  FileWhole again;
  if (!Encode(whole, encoded) || !Decode(encoded, again) || again.Path != whole.Path ||
      !SameBytes(again.Data, whole.Data) || again.Date != whole.Date || again.SecondDate != whole.SecondDate ||
      again.Attributes != whole.Attributes || again.Counter != whole.Counter)
    std::abort();
  return 0;
}
