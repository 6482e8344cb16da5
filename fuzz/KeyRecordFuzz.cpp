// Feeds arbitrary packets to the key record decoder.
#include "RecordRoundTrip.h"
#include "wire/KeyRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tandrel::wire::KeyRecord record;
  tandrel::fuzz::CheckRoundTrip(data, size, record);
  return 0;
}
