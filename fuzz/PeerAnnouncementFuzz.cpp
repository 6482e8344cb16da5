// Feeds arbitrary handshake packets to the reader of the announcement behind the label, and
// checks that what it finds writes back to the same bytes and leaves the label alone.
#include "wire/HandshakeRecord.h"
#include "wire/PeerExtension.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

using namespace tandrel::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HandshakeRecord record;
    if (!Decode(std::span<const std::uint8_t>(data, size), record)) {
        return 0;
    }
    const std::optional<PeerAnnouncement> announcement = ReadAnnouncement(record);

    // Erased, nothing follows the label and no announcement is read.
    HandshakeRecord plain = record;
    EraseAnnouncement(plain);
    if (plain.Label() != record.Label() || ReadAnnouncement(plain) ||
        !std::equal(plain.UserLabel.begin(), plain.UserLabel.begin() + static_cast<std::ptrdiff_t>(plain.Label().size()),
                    record.UserLabel.begin())) {
        std::abort();
    }
    if (!announcement) {
        return 0;
    }
    if (announcement->Version == 0) {
        std::abort();
    }
    // Found, it fits where it was found: written again, it reads back the same, the label
    // unchanged, and its bytes are the ones that were there.
    HandshakeRecord again = plain;
    if (!WriteAnnouncement(again, *announcement) || ReadAnnouncement(again) != announcement ||
        again.Label() != record.Label()) {
        std::abort();
    }
    const std::size_t start = record.Label().size() + 1;
    if (!std::equal(again.UserLabel.begin() + static_cast<std::ptrdiff_t>(start),
                    again.UserLabel.begin() + static_cast<std::ptrdiff_t>(start + 9),
                    record.UserLabel.begin() + static_cast<std::ptrdiff_t>(start))) {
        std::abort();
    }
    return 0;
}
