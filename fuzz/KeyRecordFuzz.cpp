// Feeds arbitrary packets to the key record decoder, and what decodes to the reading of a
// character record: whatever character comes out is typable and is sent back the same.
#include <cstdlib>

#include "RecordRoundTrip.h"
#include "wire/KeyRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tandrel::wire::KeyRecord record;
  if (!tandrel::fuzz::CheckRoundTrip(data, size, record)) return 0;
  for (const bool whole : {false, true}) {
    const auto character = tandrel::wire::CharacterOfRecord(record, whole);
    if (!character) continue;
    if (!tandrel::wire::IsTypableCharacter(*character)) std::abort();
    const bool up = (record.KeyFlags & tandrel::wire::KeyEventKeyUp) != 0;
    const auto again = tandrel::wire::CharacterKeyRecord(*character, up, whole);
    if (!again || tandrel::wire::CharacterOfRecord(*again, whole) != character) std::abort();
  }
  return 0;
}
