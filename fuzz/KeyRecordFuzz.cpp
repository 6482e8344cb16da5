// Feeds arbitrary packets to the key record decoder: a short packet must be refused with the
// output untouched, and whatever decodes must encode back to the bytes it came from.
#include "wire/KeyRecord.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

using tandrel::wire::KeyRecord;

namespace {

// 0xA5 in every byte: a decoder that wrote any part of a short packet into it would show.
KeyRecord Sentinel()
{
    std::array<std::uint8_t, KeyRecord::Size> filler{};
    filler.fill(0xA5);
    KeyRecord record;
    if (!Decode(filler, record)) {
        std::abort();
    }
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> packet(data, size);
    const KeyRecord untouched = Sentinel();
    KeyRecord record = untouched;
    if (!Decode(packet, record)) {
        if (size >= KeyRecord::Size || !(record == untouched)) {
            std::abort();
        }
        return 0;
    }
    if (size < KeyRecord::Size) {
        std::abort();
    }
    const auto encoded = Encode(record);
    if (std::memcmp(encoded.data(), data, KeyRecord::Size) != 0) {
        std::abort();
    }
    return 0;
}
