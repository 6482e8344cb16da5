// Feeds arbitrary messages to the FileFolders decoder: a refused message leaves nothing behind,
// an accepted one lends only bytes of the message and survives a round trip.
#include "FileFuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::wire;
  using namespace tandrel::fuzz;
  const std::span<const std::uint8_t> message(data, size);
  FileFolders folders;
  if (!Decode(message, folders)) {
    if (!folders.Paths.empty()) std::abort();
    return 0;
  }
  std::size_t least = 12;
  for (std::string_view path : folders.Paths) {
    Inside(message, path);
    least += 4 + path.size();
  }
  if (least > size) std::abort();
  std::vector<std::uint8_t> encoded;
  FileFolders again;
  if (!Encode(folders, encoded) || !Decode(encoded, again) || again.Paths != folders.Paths ||
      again.Counter != folders.Counter)
    std::abort();
  return 0;
}
