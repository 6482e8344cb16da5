// Encoding and decoding of the handshake record, and its user label as text.
#include "wire/HandshakeRecord.h"

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

#include <algorithm>
#include <cassert>

namespace tandrel::wire {

std::string HandshakeRecord::Label() const
{
    const auto text = UserLabel.begin();
    const auto limit = text + MaxLabelLength;
    return std::string(text, std::find(text, limit, std::uint8_t{0}));
}

void HandshakeRecord::SetLabel(std::string_view text)
{
    // An embedded zero would end the label for every reader, so the copy ends there too and
    // nothing but zeros follows the text.
    const std::size_t length = std::min({text.find('\0'), text.size(), MaxLabelLength});
    UserLabel.fill(0);
    std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), UserLabel.begin(),
                   [](char character) { return static_cast<std::uint8_t>(character); });
}

std::array<std::uint8_t, HandshakeRecord::Size> Encode(const HandshakeRecord& record)
{
    std::array<std::uint8_t, HandshakeRecord::Size> bytes{};
    ByteWriter writer(bytes);
    writer.WriteI32(record.Kind);
    writer.WriteI32(record.Side);
    writer.WriteI32(record.Metric);
    writer.WriteU32(record.ConnectID);
    writer.WriteBytes(record.UserLabel);
    assert(writer.Ok() && writer.Written() == HandshakeRecord::Size);
    return bytes;
}

bool Decode(std::span<const std::uint8_t> packet, HandshakeRecord& out)
{
    ByteReader reader(packet);
    HandshakeRecord record;
    const bool complete = reader.ReadI32(record.Kind) && reader.ReadI32(record.Side) &&
                          reader.ReadI32(record.Metric) && reader.ReadU32(record.ConnectID) &&
                          reader.ReadBytes(record.UserLabel);
    if (!complete) {
        return false;
    }
    out = record;
    return true;
}

} // namespace tandrel::wire
