// Feeds arbitrary packets to the mouse record decoder: a short packet must be refused with the
// output untouched, and whatever decodes must encode back to the bytes it came from.
#include "wire/MouseRecord.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

using tandrel::wire::MouseRecord;

namespace {

// 0xA5 in every byte: a decoder that wrote any part of a short packet into it would show.
MouseRecord Sentinel()
{
    std::array<std::uint8_t, MouseRecord::Size> filler{};
    filler.fill(0xA5);
    MouseRecord record;
    if (!Decode(filler, record)) {
        std::abort();
    }
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> packet(data, size);
    const MouseRecord untouched = Sentinel();
    MouseRecord record = untouched;
    if (!Decode(packet, record)) {
        if (size >= MouseRecord::Size || !(record == untouched)) {
            std::abort();
        }
        return 0;
    }
    if (size < MouseRecord::Size) {
        std::abort();
    }
    const auto encoded = Encode(record);
    if (std::memcmp(encoded.data(), data, MouseRecord::Size) != 0) {
        std::abort();
    }
    return 0;
}
