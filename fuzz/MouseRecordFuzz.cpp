// Feeds arbitrary packets to the mouse record decoder.
#include "RecordRoundTrip.h"
#include "wire/MouseRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tandrel::wire::MouseRecord record;
  tandrel::fuzz::CheckRoundTrip(data, size, record);
  return 0;
}
