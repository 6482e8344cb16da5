// Feeds arbitrary packets to the handshake record decoder, and checks the label of what
// decodes.
#include "RecordRoundTrip.h"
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
    HandshakeRecord record;
    if (tandrel::fuzz::CheckRoundTrip(data, size, record)) {
        CheckLabel(record);
    }
    return 0;
}
