// ByteReader: little-endian assembly, and refusals that leave the output and the cursor alone.
#include "wire/ByteReader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace tandrel::wire {
namespace {

// Checks a cursor-based reader over a borrowed run of bytes by driving it through reads and skips,
// then comparing the decoded values with the cursor it reports. The first test walks one buffer in
// order, so each value is right only if the earlier reads moved the cursor by exactly their width.
// The later ones turn to the limits: input one byte too short, counts near the top of size_t, and
// no input at all. There a refusal has to leave Position where it was.
TEST(ByteReaderTest, ReadsEachWidthLittleEndianInSequence)
{
    const std::vector<std::uint8_t> bytes = {
        0x01,                                           // u8
        0x02, 0x03,                                     // u16
        0x04, 0x05, 0x06, 0x07,                         // u32
        0xFE, 0xFF, 0xFF, 0xFF,                         // i32
        0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, // u64
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, // i64
        0xAA, 0xBB,                                     // skipped
        0x10, 0x11, 0x12,                               // bytes
    };
    ByteReader reader(bytes);
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    std::array<std::uint8_t, 3> tail{};

    // ASSERT rather than EXPECT, because each read starts where the previous one stopped and a
    // failure here would make the later values meaningless.
    ASSERT_TRUE(reader.ReadU8(u8));
    ASSERT_TRUE(reader.ReadU16(u16));
    ASSERT_TRUE(reader.ReadU32(u32));
    ASSERT_TRUE(reader.ReadI32(i32));
    ASSERT_TRUE(reader.ReadU64(u64));
    ASSERT_TRUE(reader.ReadI64(i64));
    ASSERT_TRUE(reader.Skip(2));
    ASSERT_TRUE(reader.ReadBytes(tail));

    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0302);
    EXPECT_EQ(u32, 0x07060504u);
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(u64, 0x0F0E0D0C0B0A0908u);
    // Only the last of the eight bytes is nonzero, 0x80, so it must land in the top byte and set
    // the sign bit alone.
    EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(tail, (std::array<std::uint8_t, 3>{0x10, 0x11, 0x12}));
    EXPECT_EQ(reader.Position(), bytes.size());
    EXPECT_EQ(reader.Remaining(), 0u);
}

// Each read is tried with one byte fewer than it needs, after one byte has already been read,
// so a refusal that still moves the cursor or writes its output shows.
TEST(ByteReaderTest, RefusesEveryReadThatDoesNotFitAndChangesNothing)
{
    struct Case {
        const char* name;
        std::size_t needed;
        std::function<bool(ByteReader&)> readKeepsSentinel; // true when refused with output untouched
    };
    // The sentinels are neither zero nor the 0xEE of the input, so clearing the output on refusal
    // shows, and so does copying the few bytes that were left.
    const std::vector<Case> cases = {
        {"U8", 1, [](ByteReader& r) { std::uint8_t v = 0x5A; return !r.ReadU8(v) && v == 0x5A; }},
        {"U16", 2, [](ByteReader& r) { std::uint16_t v = 0x5A5A; return !r.ReadU16(v) && v == 0x5A5A; }},
        {"U32", 4, [](ByteReader& r) { std::uint32_t v = 0x5A5A; return !r.ReadU32(v) && v == 0x5A5A; }},
        {"I32", 4, [](ByteReader& r) { std::int32_t v = -7; return !r.ReadI32(v) && v == -7; }},
        {"U64", 8, [](ByteReader& r) { std::uint64_t v = 0x5A5A; return !r.ReadU64(v) && v == 0x5A5A; }},
        {"I64", 8, [](ByteReader& r) { std::int64_t v = -7; return !r.ReadI64(v) && v == -7; }},
        {"Bytes", 5,
         [](ByteReader& r) {
             std::array<std::uint8_t, 5> v{9, 9, 9, 9, 9};
             return !r.ReadBytes(v) && v == std::array<std::uint8_t, 5>{9, 9, 9, 9, 9};
         }},
        {"Skip", 5, [](ByteReader& r) { return !r.Skip(5); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Exactly the bytes that are there, on the heap, so a sanitizer sees any read past them.
        const std::vector<std::uint8_t> bytes(test.needed, 0xEE);
        ByteReader reader(bytes);
        std::uint8_t first = 0;
        // Moves the cursor to 1, leaving needed - 1 bytes: a U32 finds 3 and a U8 finds none.
        ASSERT_TRUE(reader.ReadU8(first));

        EXPECT_TRUE(test.readKeepsSentinel(reader));
        EXPECT_EQ(reader.Position(), 1u);
        EXPECT_EQ(reader.Remaining(), test.needed - 1);
    }
}

TEST(ByteReaderTest, HugeCountsNeitherWrapNorMove)
{
    const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
    ByteReader reader(bytes);
    ASSERT_TRUE(reader.Skip(1));

    // With the cursor at 1, adding the largest size_t would wrap to 0 and seem to fit in 4 bytes.
    // The plain 4 is one more than the 3 left.
    for (std::size_t count : {std::numeric_limits<std::size_t>::max(),
                              std::numeric_limits<std::size_t>::max() - 1, std::size_t{4}}) {
        EXPECT_FALSE(reader.Skip(count)) << count;
        EXPECT_EQ(reader.Position(), 1u);
    }
    // The refusals above cost nothing: the exact remainder can still be skipped.
    EXPECT_TRUE(reader.Skip(3));
    EXPECT_EQ(reader.Remaining(), 0u);
}

// A request for zero bytes fits even where nothing is left, while a single byte does not.
TEST(ByteReaderTest, EmptyInputRefusesReadsButAllowsEmptyOnes)
{
    ByteReader reader(std::span<const std::uint8_t>{});
    std::uint8_t value = 0;
    EXPECT_FALSE(reader.ReadU8(value));
    EXPECT_TRUE(reader.Skip(0));
    EXPECT_TRUE(reader.ReadBytes(std::span<std::uint8_t>{}));
    EXPECT_EQ(reader.Position(), 0u);
}

} // namespace
} // namespace tandrel::wire
