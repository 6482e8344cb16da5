// The secure link's handshake messages: the marker, the step and a body of that step's size.
#include "wire/SecureHandshakeMessage.h"

#include <algorithm>

namespace tandrel::wire {

std::size_t SecureHandshakeBodySize(std::uint8_t step)
{
    switch (step) {
    case 1:
        return 64;   // the client's ephemeral key and its commitment
    case 2:
        return 128;  // the server's ephemeral key, its sealed identity and its sealed nonce
    case 3:
        return 96;   // the client's sealed identity and its sealed nonce
    default:
        return 0;
    }
}

std::vector<std::uint8_t> Encode(const SecureHandshakeMessage& message)
{
    const std::size_t size = SecureHandshakeBodySize(message.Step);
    if (size == 0 || message.Body.size() != size) {
        return {};
    }
    std::vector<std::uint8_t> out;
    out.reserve(SecureHandshakeHeaderSize + size);
    out.insert(out.end(), SecureHandshakeMarker.begin(), SecureHandshakeMarker.end());
    out.push_back(message.Step);
    out.insert(out.end(), message.Body.begin(), message.Body.end());
    return out;
}

bool Decode(std::span<const std::uint8_t> bytes, SecureHandshakeMessage& message)
{
    if (bytes.size() < SecureHandshakeHeaderSize || !IsSecureHandshakeMessage(bytes)) {
        return false;
    }
    const std::uint8_t step = bytes[SecureHandshakeMarker.size()];
    const std::size_t size = SecureHandshakeBodySize(step);
    if (size == 0 || bytes.size() != SecureHandshakeHeaderSize + size) {
        return false;
    }
    message.Step = step;
    message.Body.assign(bytes.begin() + SecureHandshakeHeaderSize, bytes.end());
    return true;
}

bool IsSecureHandshakeMessage(std::span<const std::uint8_t> bytes)
{
    return bytes.size() >= SecureHandshakeMarker.size() &&
           std::equal(SecureHandshakeMarker.begin(), SecureHandshakeMarker.end(), bytes.begin());
}

} // namespace tandrel::wire
