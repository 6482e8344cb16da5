// The record on the handshake channel: a client's request to be admitted, the server's
// answer, and the goodbye either side sends before it disconnects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tandrel::wire {

// Values of HandshakeRecord::Kind.
inline constexpr std::int32_t HandshakeRequest = 1;
inline constexpr std::int32_t HandshakeDenied = 2;
inline constexpr std::int32_t HandshakeAccepted = 3;
inline constexpr std::int32_t HandshakeGoodbye = 4;

// Values of HandshakeRecord::Side in a request.
inline constexpr std::int32_t HandshakeSideLeft = 1;
inline constexpr std::int32_t HandshakeSideRight = 2;

// Layout, 272 bytes, little-endian:
//   offset  size  field
//        0     4  Kind       int32: HandshakeRequest, HandshakeDenied, HandshakeAccepted or HandshakeGoodbye
//        4     4  Side       int32: in a request, 1 when the client stands on the server's left, else 2
//        8     4  Metric     int32: the sender's screen metric (requests and acceptances)
//       12     4  ConnectID  uint32: the sender's installation identity; 0 in a denial
//       16   256  UserLabel  8-bit text, at most 255 characters before a terminating zero
// A peer may send a label with no zero in it at all; Label() never reads more than 255 bytes.
struct HandshakeRecord {
    static constexpr std::size_t Size = 272;
    static constexpr std::size_t MaxLabelLength = 255;

    std::int32_t Kind = 0;
    std::int32_t Side = 0;
    std::int32_t Metric = 0;
    std::uint32_t ConnectID = 0;
    std::array<std::uint8_t, 256> UserLabel{};

    // The label up to its first zero byte, or its first 255 bytes when there is none.
    std::string Label() const;
    // The label as it may be shown or logged: see ShownText. The bytes stay as received.
    std::string ShownLabel() const;
    // Stores text cut to 255 bytes (or at an embedded zero) followed by a zero byte; every
    // byte after it becomes zero.
    void SetLabel(std::string_view text);

    bool operator==(const HandshakeRecord&) const = default;
};

// Text a peer sent, made safe to show on one line: every control character (C0, DEL, C1,
// the line and paragraph separators, the bidirectional overrides and isolates) and every
// byte that is not part of valid UTF-8 becomes U+FFFD, and the result is cut to at most
// maxBytes bytes without splitting a character.
std::string ShownText(std::string_view text, std::size_t maxBytes);
// Whether text holds one of the control characters ShownText replaces (bytes that are not
// valid UTF-8 are not counted: a name in another encoding is still a name).
bool HasControlCharacter(std::string_view text);

std::array<std::uint8_t, HandshakeRecord::Size> Encode(const HandshakeRecord& record);
// False, with out untouched, when the packet is shorter than Size; bytes past Size are ignored.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> packet, HandshakeRecord& out);

} // namespace tandrel::wire
