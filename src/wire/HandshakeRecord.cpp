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

std::string HandshakeRecord::ShownLabel() const
{
    return ShownText(Label(), MaxLabelLength);
}

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD"; // U+FFFD

// The length of the valid UTF-8 sequence at the start of text and its code point, or 0
// when the first byte does not start one (overlong forms and surrogates included).
std::size_t DecodeOne(std::string_view text, char32_t& codePoint)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Characters that would break a line, or make a line read other than it is stored.
bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string ShownText(std::string_view text, std::size_t maxBytes)
{
    std::string shown;
    while (!text.empty()) {
        char32_t codePoint = 0;
        const std::size_t length = DecodeOne(text, codePoint);
        const bool keep = length != 0 && !IsControl(codePoint);
        const std::string_view piece = keep ? text.substr(0, length) : Replacement;
        if (shown.size() + piece.size() > maxBytes) {
            break;
        }
        shown += piece;
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return shown;
}

bool HasControlCharacter(std::string_view text)
{
    while (!text.empty()) {
        char32_t codePoint = 0;
        const std::size_t length = DecodeOne(text, codePoint);
        if (length != 0 && IsControl(codePoint)) {
            return true;
        }
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return false;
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
