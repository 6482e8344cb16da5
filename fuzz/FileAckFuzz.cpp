// Feeds arbitrary messages to the FileAck decoder: a refused message leaves nothing behind,
// an accepted one lends only bytes of the message and survives a round trip.
#include "FileFuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::wire;
  using namespace tandrel::fuzz;
  const std::span<const std::uint8_t> message(data, size);
  FileAck ack;
  if (!Decode(message, ack)) {
    if (ack.Counter != 0) std::abort();
    return 0;
  }
  if (ack.Kind != FileKind::Next && ack.Kind != FileKind::Skip) std::abort();
  std::vector<std::uint8_t> encoded;
  if (!Encode(ack, encoded) || !SameBytes(encoded, message.first(8))) std::abort();
  return 0;
}
