// The announcement in the handshake record: where it lies behind the label, and its bytes.
#include "wire/PeerExtension.h"

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

#include <algorithm>
#include <array>
#include <span>

namespace tandrel::wire {

namespace {

// Layout, little-endian, starting right after the label's terminating zero:
//   offset  size  field
//        0     4  marker        the bytes "TNDL"
//        4     1  Version       1 and up; a later version keeps these fields where they are
//        5     4  Capabilities  uint32, the Capability bits of the sender
// A label of more than 246 bytes leaves no room for it.
constexpr std::array<std::uint8_t, 4> Marker{'T', 'N', 'D', 'L'};
constexpr std::size_t AnnouncementSize = Marker.size() + 1 + 4;

// The bytes after the label's terminating zero; empty when the field holds no zero.
template <typename Label>
auto AfterLabel(Label& label)
{
    const auto zero = std::find(label.begin(), label.end(), std::uint8_t{0});
    const auto start = zero == label.end() ? label.end() : zero + 1;
    return std::span(start, label.end());
}

} // namespace

bool WriteAnnouncement(HandshakeRecord& record, const PeerAnnouncement& announcement)
{
    const std::span<std::uint8_t> tail = AfterLabel(record.UserLabel);
    if (tail.size() < AnnouncementSize || announcement.Version == 0) {
        return false;
    }
    std::fill(tail.begin(), tail.end(), std::uint8_t{0});
    ByteWriter writer(tail.first(AnnouncementSize));
    writer.WriteBytes(Marker);
    writer.WriteU8(announcement.Version);
    writer.WriteU32(announcement.Capabilities);
    return writer.Ok();
}

void EraseAnnouncement(HandshakeRecord& record)
{
    const std::span<std::uint8_t> tail = AfterLabel(record.UserLabel);
    std::fill(tail.begin(), tail.end(), std::uint8_t{0});
}

std::optional<PeerAnnouncement> ReadAnnouncement(const HandshakeRecord& record)
{
    ByteReader reader(AfterLabel(record.UserLabel));
    std::array<std::uint8_t, Marker.size()> marker{};
    PeerAnnouncement announcement;
    if (!reader.ReadBytes(marker) || marker != Marker || !reader.ReadU8(announcement.Version) ||
        !reader.ReadU32(announcement.Capabilities) || announcement.Version == 0) {
        return std::nullopt;
    }
    return announcement;
}

} // namespace tandrel::wire
