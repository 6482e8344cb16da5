// Feeds arbitrary packets to the handshake record decoder: a short packet must be refused with the
// output untouched, and whatever decodes must encode back to the bytes it came from.
#include "wire/HandshakeRecord.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

using tandrel::wire::HandshakeRecord;

namespace {

// 0xA5 in every byte: a decoder that wrote any part of a short packet into it would show.
HandshakeRecord Sentinel()
{
    std::array<std::uint8_t, HandshakeRecord::Size> filler{};
    filler.fill(0xA5);
    HandshakeRecord record;
    if (!Decode(filler, record)) {
        std::abort();
    }
    return record;
}

// The label a peer sent is read as at most 255 bytes up to its first zero, and storing that
// text again yields the same text with nothing but zeros after it.
void CheckLabel(const HandshakeRecord& record)
{
    const std::string label = record.Label();
    if (label.size() > HandshakeRecord::MaxLabelLength || label.find('\0') != std::string::npos ||
        std::memcmp(label.data(), record.UserLabel.data(), label.size()) != 0) {
        std::abort();
    }
    HandshakeRecord copy = record;
    copy.SetLabel(label);
    if (copy.Label() != label ||
        !std::all_of(copy.UserLabel.begin() + static_cast<std::ptrdiff_t>(label.size()), copy.UserLabel.end(),
                     [](std::uint8_t byte) { return byte == 0; })) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> packet(data, size);
    const HandshakeRecord untouched = Sentinel();
    HandshakeRecord record = untouched;
    if (!Decode(packet, record)) {
        if (size >= HandshakeRecord::Size || !(record == untouched)) {
            std::abort();
        }
        return 0;
    }
    if (size < HandshakeRecord::Size) {
        std::abort();
    }
    const auto encoded = Encode(record);
    if (std::memcmp(encoded.data(), data, HandshakeRecord::Size) != 0) {
        std::abort();
    }
    CheckLabel(record);
    return 0;
}
