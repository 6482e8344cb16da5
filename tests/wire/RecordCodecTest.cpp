// The fixed records against hand-written bytes: every field at its offset, short packets
// dropped with nothing written, longer packets read only as far as the record goes.
#include "wire/ControlRecord.h"
#include "wire/HandshakeRecord.h"
#include "wire/KeyRecord.h"
#include "wire/MouseRecord.h"
#include "wire/PointerRecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename Record>
struct Case {
    std::string name;
    Record record;
    Bytes bytes;
};

// Each record has one case whose byte at offset k is k + 1, so a field that is swapped,
// shifted or written in the wrong byte order cannot match, and one realistic case with
// negative values so that sign handling shows.
template <typename Record>
std::vector<Case<Record>> Cases();

Bytes WithLabel(Bytes header, const Bytes& label)
{
    header.insert(header.end(), label.begin(), label.end());
    header.resize(HandshakeRecord::Size, 0);
    return header;
}

template <>
std::vector<Case<HandshakeRecord>> Cases()
{
    HandshakeRecord pattern{0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D, {}};
    Bytes patternLabel;
    for (std::size_t index = 0; index < pattern.UserLabel.size(); ++index) {
        pattern.UserLabel[index] = static_cast<std::uint8_t>(0x11 + index);
        patternLabel.push_back(static_cast<std::uint8_t>(0x11 + index));
    }
    HandshakeRecord accepted{HandshakeAccepted, -2, -100000, 0xDEADBEEF, {}};
    accepted.UserLabel = {'a', 'b', '@', 'C', 'D'};
    return {
        {"pattern",
         pattern,
         WithLabel({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10},
                   patternLabel)},
        {"accepted",
         accepted,
         WithLabel({0x03, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF,
                    0x60, 0x79, 0xFE, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE},
                   {'a', 'b', '@', 'C', 'D'})},
    };
}

template <>
std::vector<Case<ControlRecord>> Cases()
{
    return {
        {"pattern", {0x04030201, 0x08070605, 0x09, 0x0A, 0x0B, 0x0C},
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}},
        {"screen metric", {SetScreenMetric, -123456, 1, 0, 1, 0},
         {0x0C, 0x00, 0x00, 0x00, 0xC0, 0x1D, 0xFE, 0xFF, 0x01, 0x00, 0x01, 0x00}},
    };
}

template <>
std::vector<Case<PointerRecord>> Cases()
{
    return {
        {"pattern", {0x01, 0x02, 0x03, 0x04, 0x08070605}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {"no height", {1, 0, 1, 0, NoHeight}, {0x01, 0x00, 0x01, 0x00, 0xF1, 0xD8, 0xFF, 0xFF}},
    };
}

template <>
std::vector<Case<KeyRecord>> Cases()
{
    return {
        {"pattern", {0x01, 0x02, 0x0403, 0x08070605}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {"extended key up", {0x11, 0x1D, 0, KeyEventKeyUp | KeyEventExtendedKey | 0x80000000u},
         {0x11, 0x1D, 0x00, 0x00, 0x03, 0x00, 0x00, 0x80}},
    };
}

template <>
std::vector<Case<MouseRecord>> Cases()
{
    return {
        {"pattern", {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D},
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
          0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}},
        {"drag with wheel", {MouseEventMove | MouseEventLeftDown | MouseEventWheel, 3, -2, -120},
         {0x03, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
          0xFE, 0xFF, 0xFF, 0xFF, 0x88, 0xFF, 0xFF, 0xFF}},
    };
}

template <typename Record>
class RecordCodecTest : public testing::Test {};

using Records = testing::Types<HandshakeRecord, ControlRecord, PointerRecord, KeyRecord, MouseRecord>;
TYPED_TEST_SUITE(RecordCodecTest, Records);

TYPED_TEST(RecordCodecTest, EncodesAndDecodesEveryFieldAtItsOffset)
{
    for (const auto& test : Cases<TypeParam>()) {
        SCOPED_TRACE(test.name);
        ASSERT_EQ(test.bytes.size(), TypeParam::Size);

        const auto encoded = Encode(test.record);
        EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), test.bytes);

        TypeParam decoded;
        ASSERT_TRUE(Decode(test.bytes, decoded));
        EXPECT_TRUE(decoded == test.record);
    }
}

// Every length short of the record is dropped. The packet is a heap buffer of exactly that
// length, so a sanitizer sees any read beyond it, and the output starts out different from
// the packet in every byte, so any field written before the refusal shows.
TYPED_TEST(RecordCodecTest, DropsEveryTruncatedPacketWithOutputUntouched)
{
    const Bytes full = Cases<TypeParam>().front().bytes;
    Bytes inverted;
    for (std::uint8_t byte : full) {
        inverted.push_back(static_cast<std::uint8_t>(~byte));
    }
    TypeParam sentinel;
    ASSERT_TRUE(Decode(inverted, sentinel));

    for (std::size_t length = 0; length < TypeParam::Size; ++length) {
        SCOPED_TRACE(length);
        const Bytes packet(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        TypeParam out = sentinel;
        EXPECT_FALSE(Decode(packet, out));
        EXPECT_TRUE(out == sentinel);
    }
}

TYPED_TEST(RecordCodecTest, ReadsOnlyTheRecordOfALongerPacket)
{
    const auto test = Cases<TypeParam>().back();
    Bytes packet = test.bytes;
    packet.insert(packet.end(), {0xA5, 0x5A, 0xFF});

    TypeParam decoded;
    ASSERT_TRUE(Decode(packet, decoded));
    EXPECT_TRUE(decoded == test.record);
}

} // namespace
} // namespace tandrel::wire
