// Feeds arbitrary packets to the pointer record decoder: a short packet must be refused with the
// output untouched, and whatever decodes must encode back to the bytes it came from.
#include "wire/PointerRecord.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

using tandrel::wire::PointerRecord;

namespace {

// 0xA5 in every byte: a decoder that wrote any part of a short packet into it would show.
PointerRecord Sentinel()
{
    std::array<std::uint8_t, PointerRecord::Size> filler{};
    filler.fill(0xA5);
    PointerRecord record;
    if (!Decode(filler, record)) {
        std::abort();
    }
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> packet(data, size);
    const PointerRecord untouched = Sentinel();
    PointerRecord record = untouched;
    if (!Decode(packet, record)) {
        if (size >= PointerRecord::Size || !(record == untouched)) {
            std::abort();
        }
        return 0;
    }
    if (size < PointerRecord::Size) {
        std::abort();
    }
    const auto encoded = Encode(record);
    if (std::memcmp(encoded.data(), data, PointerRecord::Size) != 0) {
        std::abort();
    }
    return 0;
}
