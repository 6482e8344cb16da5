// The secure link's handshake messages, on the handshake channel between two Tandrels
// that both announced CapabilitySecureLink: three steps, server, client, server, after the
// client's HandshakeRequest and before the server's answer. A peer that did not announce
// the secure link never receives one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tandrel::wire {

// Layout, little-endian:
//   offset  size  field
//        0     4  Marker  "TNDS"
//        4     1  Step    1 (server), 2 (client) or 3 (server)
//        5     n  Body    the handshake message of that step: 64, 128 or 96 bytes
// No other size is valid for a step; a handshake record (272 bytes) is never one.
inline constexpr std::array<std::uint8_t, 4> SecureHandshakeMarker{'T', 'N', 'D', 'S'};
inline constexpr std::size_t SecureHandshakeHeaderSize = 5;
// The body's size of each step (1 to 3); 0 for any other step.
std::size_t SecureHandshakeBodySize(std::uint8_t step);

struct SecureHandshakeMessage {
    std::uint8_t Step = 0;
    std::vector<std::uint8_t> Body;
    bool operator==(const SecureHandshakeMessage&) const = default;
};

// Empty when the step is not 1 to 3 or the body is not that step's size.
std::vector<std::uint8_t> Encode(const SecureHandshakeMessage& message);
// False (message unchanged) unless the bytes are exactly one whole message.
bool Decode(std::span<const std::uint8_t> bytes, SecureHandshakeMessage& message);
// Whether the bytes start with the marker (the handshake channel's other records never do:
// their first four bytes are a kind from 1 to 4).
bool IsSecureHandshakeMessage(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::wire
