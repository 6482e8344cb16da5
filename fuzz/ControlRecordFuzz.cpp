// Feeds arbitrary packets to the control record decoder.
#include "RecordRoundTrip.h"
#include "wire/ControlRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tandrel::wire::ControlRecord record;
  tandrel::fuzz::CheckRoundTrip(data, size, record);
  return 0;
}
