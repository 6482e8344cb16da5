// How two Tandrels recognise each other: a short announcement written into the handshake
// record's label field after the label's terminating zero, where a receiver that reads
// the label as text never looks. A server answers with its own announcement only to a
// client that sent one; an extension is used only when both sides announced it, and
// nothing else on the wire changes for a peer that did not announce itself.
#pragma once

#include <cstdint>
#include <optional>

#include "wire/HandshakeRecord.h"

namespace tandrel::wire {

// Capability bits of an announcement.
// Clipboards up to the panel's limit in one message (beyond what one ENet message carries
// by default), and a notice to the receiving side when a clipboard was too big to send.
inline constexpr std::uint32_t CapabilityLargeClipboard = 1u << 0;
// Key records that carry a character instead of a key position, for a character whose key
// the sending keyboard does not have (see KeyRecord).
inline constexpr std::uint32_t CapabilityUnicodeKeys = 1u << 1;
// The secure link: a key exchange on the handshake channel after the request, and from
// then on every packet and data-link frame sealed (net/SecureHandshake.h).
inline constexpr std::uint32_t CapabilitySecureLink = 1u << 2;

// What this build announces.
inline constexpr std::uint32_t OwnCapabilities = CapabilityLargeClipboard | CapabilityUnicodeKeys;

struct PeerAnnouncement {
    std::uint8_t Version = 1;
    std::uint32_t Capabilities = 0;
    bool operator==(const PeerAnnouncement&) const = default;
};

// Writes the announcement right after the label's terminating zero, and zeros after it;
// false (the record unchanged) when the label leaves no room for it (a label of more than
// 246 bytes), or for a version 0. The label itself is never cut shorter for it.
bool WriteAnnouncement(HandshakeRecord& record, const PeerAnnouncement& announcement);
// Zeros every byte after the label's terminating zero: the record as a peer that does not
// announce itself sends it.
void EraseAnnouncement(HandshakeRecord& record);
// The announcement in a received record, or none when the bytes after the label's zero do
// not hold one (a peer that does not announce itself). A later version is read as far as
// its fields are known.
std::optional<PeerAnnouncement> ReadAnnouncement(const HandshakeRecord& record);

} // namespace tandrel::wire
