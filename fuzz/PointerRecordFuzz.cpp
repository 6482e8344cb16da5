// Feeds arbitrary packets to the pointer record decoder.
#include "RecordRoundTrip.h"
#include "wire/PointerRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tandrel::wire::PointerRecord record;
  tandrel::fuzz::CheckRoundTrip(data, size, record);
  return 0;
}
