// The announcement behind the handshake record's label: what is written reads back, the
// label stays as it was, and bytes that are not an announcement are not taken for one.
#include "wire/PeerExtension.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tandrel::wire {
namespace {

HandshakeRecord WithLabel(const std::string& label)
{
    HandshakeRecord record;
    record.Kind = HandshakeRequest;
    record.ConnectID = 0x01020304;
    record.SetLabel(label);
    return record;
}

TEST(PeerExtensionTest, AnAnnouncementReadsBackAndLeavesTheLabelAsItWas)
{
    struct Case {
        const char* name;
        std::string label;
        PeerAnnouncement announcement;
    };
    const std::vector<Case> cases = {
        {"empty label", "", {1, OwnCapabilities}},
        {"usual label", "alice@desk", {1, CapabilityLargeClipboard}},
        {"no bits", "bob@home", {1, 0}},
        {"every bit", "carol@lab", {1, 0xFFFFFFFFu}},
        {"a later version", "dan@x", {7, 0x80000001u}},
        {"the longest label with room", std::string(246, 'x'), {1, OwnCapabilities}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        HandshakeRecord record = WithLabel(test.label);
        record.UserLabel.back() = 0xEE;  // whatever lay behind the label before is overwritten
        ASSERT_TRUE(WriteAnnouncement(record, test.announcement));
        EXPECT_EQ(record.Label(), test.label);
        EXPECT_EQ(ReadAnnouncement(record), test.announcement);
        // Nothing but the announcement follows the label, and it goes again as it came.
        EXPECT_EQ(record.UserLabel.back(), 0);
        HandshakeRecord decoded;
        ASSERT_TRUE(Decode(Encode(record), decoded));
        EXPECT_EQ(ReadAnnouncement(decoded), test.announcement);

        EraseAnnouncement(record);
        EXPECT_EQ(record, WithLabel(test.label));
        EXPECT_EQ(ReadAnnouncement(record), std::nullopt);
    }
}

TEST(PeerExtensionTest, ALabelWithoutRoomGoesWholeAndWithoutAnAnnouncement)
{
    for (const std::size_t length : {247u, 254u, 255u}) {
        SCOPED_TRACE(length);
        HandshakeRecord record = WithLabel(std::string(length, 'y'));
        const HandshakeRecord before = record;
        EXPECT_FALSE(WriteAnnouncement(record, {1, OwnCapabilities}));
        EXPECT_EQ(record, before);
    }
    HandshakeRecord record = WithLabel("eve");
    EXPECT_FALSE(WriteAnnouncement(record, {0, OwnCapabilities}));  // version 0 is none
    EXPECT_EQ(record, WithLabel("eve"));
}

TEST(PeerExtensionTest, BytesThatAreNotAnAnnouncementReadAsNone)
{
    // The label field's bytes; the record is otherwise a plain request.
    const auto field = [](std::vector<std::uint8_t> start, std::uint8_t rest = 0) {
        HandshakeRecord record = WithLabel("");
        record.UserLabel.fill(rest);
        std::copy(start.begin(), start.end(), record.UserLabel.begin());
        return record;
    };
    struct Case {
        const char* name;
        HandshakeRecord record;
    };
    const std::vector<Case> cases = {
        {"zeros after the label", WithLabel("alice@desk")},
        {"a wrong marker", field({'a', 0, 'T', 'N', 'D', 'X', 1, 3, 0, 0, 0})},
        {"the marker in another case", field({'a', 0, 't', 'n', 'd', 'l', 1, 3, 0, 0, 0})},
        {"version 0", field({'a', 0, 'T', 'N', 'D', 'L', 0, 3, 0, 0, 0})},
        {"the marker one byte too late", field({'a', 0, 0, 'T', 'N', 'D', 'L', 1, 3, 0, 0, 0})},
        {"a marker inside the label", field({'T', 'N', 'D', 'L', 1, 3, 0, 0, 0, 0})},
        {"no zero in the whole field", field({}, 'q')},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ReadAnnouncement(test.record), std::nullopt);
    }
    // Cut off by the field's end: the label leaves fewer than the nine bytes it takes.
    for (std::size_t room = 0; room < 9; ++room) {
        SCOPED_TRACE(room);
        HandshakeRecord record = WithLabel(std::string(255 - room, 'z'));
        const std::vector<std::uint8_t> announcement{'T', 'N', 'D', 'L', 1, 3, 0, 0, 0};
        std::copy_n(announcement.begin(), room, record.UserLabel.end() - static_cast<std::ptrdiff_t>(room));
        EXPECT_EQ(ReadAnnouncement(record), std::nullopt);
    }
    HandshakeRecord fits = WithLabel(std::string(246, 'z'));
    const std::vector<std::uint8_t> announcement{'T', 'N', 'D', 'L', 1, 3, 0, 0, 0};
    std::copy(announcement.begin(), announcement.end(), fits.UserLabel.end() - 9);
    EXPECT_EQ(ReadAnnouncement(fits), (PeerAnnouncement{1, 3}));
}

} // namespace
} // namespace tandrel::wire
