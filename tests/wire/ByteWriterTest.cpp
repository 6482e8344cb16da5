// ByteWriter: little-endian layout, appending, and whole-value refusal in a fixed buffer.
#include "wire/ByteWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace tandrel::wire {
namespace {

void WriteOneOfEach(ByteWriter& writer)
{
    writer.WriteU8(0x01);
    writer.WriteU16(0x0302);
    writer.WriteU32(0x07060504);
    writer.WriteI32(-2);
    writer.WriteU64(0x0F0E0D0C0B0A0908);
    writer.WriteI64(std::numeric_limits<std::int64_t>::min());
    writer.WriteBytes(std::array<std::uint8_t, 2>{0x10, 0x11});
}

const std::vector<std::uint8_t> OneOfEach = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFE, 0xFF, 0xFF, 0xFF, 0x08, 0x09, 0x0A, 0x0B,
    0x0C, 0x0D, 0x0E, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x10, 0x11,
};

TEST(ByteWriterTest, AppendsAfterWhatTheVectorAlreadyHolds)
{
    std::vector<std::uint8_t> sink = {0xAA};
    ByteWriter writer(sink);
    WriteOneOfEach(writer);

    std::vector<std::uint8_t> expected = {0xAA};
    expected.insert(expected.end(), OneOfEach.begin(), OneOfEach.end());
    EXPECT_EQ(sink, expected);
    EXPECT_TRUE(writer.Ok());
    EXPECT_EQ(writer.Written(), OneOfEach.size());
}

TEST(ByteWriterTest, FillsAFixedBufferExactly)
{
    std::vector<std::uint8_t> buffer(OneOfEach.size(), 0xEE);
    ByteWriter writer{std::span<std::uint8_t>(buffer)};
    WriteOneOfEach(writer);

    EXPECT_EQ(buffer, OneOfEach);
    EXPECT_TRUE(writer.Ok());
}

// A value that does not fit is not written in part, and once refused the writer stays refused,
// even for a value that would still fit.
TEST(ByteWriterTest, RefusesAValueThatDoesNotFitAndEverythingAfterIt)
{
    std::array<std::uint8_t, 6> buffer{};
    buffer.fill(0xEE);
    ByteWriter writer(buffer);
    writer.WriteU32(0x04030201);
    writer.WriteU32(0x08070605);
    EXPECT_FALSE(writer.Ok());
    writer.WriteU8(0x09);

    EXPECT_FALSE(writer.Ok());
    EXPECT_EQ(writer.Written(), 4u);
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 6>{0x01, 0x02, 0x03, 0x04, 0xEE, 0xEE}));
}

} // namespace
} // namespace tandrel::wire
