// The clipboard payload against hand-written bytes: both entry forms at their offsets,
// the entries that end a parse, and payloads that overrun their packet, which are refused
// whole.
#include "wire/ClipboardPayload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Assembles the expected or malformed packet by hand, independently of the encoder under test.
// Each call appends to bytes and returns the same object, so calls chain in wire order. Reading
// .bytes at the end of a chain copies the vector, so the result outlives the temporary Build.
struct Build {
    Bytes bytes;
    Build& U32(std::uint32_t value)
    {
        // Lowest byte first whatever the host's byte order: 13 becomes 0D 00 00 00.
        for (int index = 0; index < 4; ++index) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
        return *this;
    }
    Build& Text(const std::string& text)
    {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    // A standard entry with its size and data.
    Build& Standard(std::uint32_t id, const std::string& data) { return U32(id).U32(data.size()).Text(data); }
    // A registered entry puts a name block between the id and the data size. The block's length
    // counts the name and the four zero bytes after it, so "PNG" gives 7.
    Build& Registered(std::uint32_t id, const std::string& name, const std::string& data)
    {
        return U32(id).U32(name.size() + 4).Text(name).U32(0).U32(data.size()).Text(data);
    }
};

// Borrows the string's bytes, so the string must outlive every payload that holds the view.
std::span<const std::uint8_t> View(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies the bytes out so they can be compared with a string literal.
std::string Str(std::span<const std::uint8_t> data) { return {data.begin(), data.end()}; }

TEST(ClipboardPayload, BothFormsRoundTripAtTheirOffsets)
{
    // The explicit length keeps the zero bytes; built from the literal alone, the string would
    // stop after "h".
    const std::string text("h\0i\0\0\0", 6);
    const std::string html = "<b>x</b>";
    ClipboardPayload payload;
    payload.Entries = {{13, {}, View(text)}, {0xC001, "HTML Format", View(html)}, {17, {}, {}}};
    const Bytes expected = Build{}
                               .U32(3)
                               .Standard(13, text)
                               .Registered(0xC001, "HTML Format", html)
                               .Standard(17, "")
                               .bytes;
    // 61 bytes: 4 for the count, 8 + 6 for the first entry, 8 + 15 + 4 for the second entry's
    // headers and name block, 8 for its data, and 8 for the empty third.
    EXPECT_EQ(EncodedSize(payload), expected.size());
    const Bytes encoded = Encode(payload);
    ASSERT_EQ(encoded, expected);

    ClipboardPayload decoded;
    ASSERT_TRUE(Decode(encoded, decoded));
    ASSERT_EQ(decoded.Entries.size(), 3u);
    EXPECT_EQ(decoded.Entries, payload.Entries);
    // The first entry's data starts at 12, after the count, its id and its size, 4 bytes each. As
    // decoded points into encoded, that vector must stay alive and unchanged while the entries are
    // used.
    EXPECT_EQ(decoded.Entries[1].Name, "HTML Format");
    // Entries borrow from the packet: nothing is copied.
    EXPECT_EQ(decoded.Entries[0].Data.data(), encoded.data() + 12);

    // A fixed buffer one byte short takes nothing.
    Bytes small(expected.size() - 1, 0xEE);
    EXPECT_FALSE(Encode(payload, small));
    EXPECT_EQ(small, Bytes(expected.size() - 1, 0xEE));
}

TEST(ClipboardPayload, MalformedPayloadsAreRefusedWhole)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Bytes good = Build{}.Standard(13, "ab").bytes;
    // Sizes near 4 GiB catch a bounds check whose sum wraps in 32 bits. In "second entry overruns"
    // the first entry is complete, yet it must not be handed out. A name block below 4 has no room
    // for its own four zero bytes.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"count cut short", {1, 0, 0}},
        {"count larger than the entries", Build{}.U32(2).Standard(13, "ab").bytes},
        {"id cut short", Build{}.U32(1).Text("\x0d\0").bytes},
        {"size missing", Build{}.U32(1).U32(13).bytes},
        {"data one byte short", Build{}.U32(1).U32(13).U32(3).Text("ab").bytes},
        {"size near 4 GiB", Build{}.U32(1).U32(13).U32(0xFFFFFFFF).Text("ab").bytes},
        {"second entry overruns", Build{}.U32(2).Standard(13, "ab").U32(17).U32(100).Text("x").bytes},
        {"name block below 4", Build{}.U32(1).U32(0xC000).U32(3).Text("PNG").U32(0).bytes},
        {"name block of 0", Build{}.U32(1).U32(0xC000).U32(0).U32(1).Text("x").bytes},
        {"name block past the end", Build{}.U32(1).U32(0xC000).U32(0xFFFFFFF0).Text("PNG").bytes},
        {"registered size missing", Build{}.U32(1).U32(0xC000).U32(7).Text("PNG").U32(0).bytes},
        {"registered data short", Build{}.U32(1).U32(0xC000).U32(7).Text("PNG").U32(0).U32(5).Text("1234").bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardPayload out;
        // A marker entry already in the output shows whether a refused decode cleared it, replaced
        // it or added to it.
        out.Entries.push_back({99, "untouched", {}});
        EXPECT_FALSE(Decode(c.bytes, out));
        ASSERT_EQ(out.Entries.size(), 1u);
        EXPECT_EQ(out.Entries[0].Name, "untouched");
    }
}

// An entry without a defined length ends the parse; what came before it stands.
TEST(ClipboardPayload, IdsWithoutALengthEndTheParse)
{
    for (std::uint32_t stop : {0u, 15u, 512u, 700u, 1023u}) {
        SCOPED_TRACE(stop);
        // The count promises three entries, but only the first comes back and the decode still
        // succeeds. The 0xFFFFFFFF after the stopping id would overrun the packet if it were taken
        // as a size, so success shows it was not.
        const Bytes bytes = Build{}.U32(3).Standard(13, "ab").U32(stop).U32(0xFFFFFFFF).Text("junk").bytes;
        ClipboardPayload out;
        ASSERT_TRUE(Decode(bytes, out));
        ASSERT_EQ(out.Entries.size(), 1u);
        EXPECT_EQ(out.Entries[0].Id, 13u);
        EXPECT_EQ(Str(out.Entries[0].Data), "ab");
    }
    // Their neighbours are entries like any other.
    const Bytes neighbours =
        Build{}.U32(4).Standard(1, "a").Standard(14, "b").Standard(511, "c").Registered(1024, "N", "d").bytes;
    // 14 and 511 sit just below stopping ids and use the standard form; 1024 is just above 1023
    // and carries a name block.
    ClipboardPayload out;
    ASSERT_TRUE(Decode(neighbours, out));
    EXPECT_EQ(out.Entries.size(), 4u);
}

TEST(ClipboardPayload, NameEndsAtItsFirstZeroAndBytesAfterTheCountAreIgnored)
{
    // The name block is 9 bytes: "PNG", four zeros and "xx". The data size must be read after all
    // 9, not straight after the zeros, or "xx" would become part of it. The count of 1 is used up
    // before "tail".
    const Bytes bytes = Build{}.U32(1).U32(0xC005).U32(9).Text("PNG").U32(0).Text("xx").U32(1).Text("z").Text("tail").bytes;
    ClipboardPayload out;
    ASSERT_TRUE(Decode(bytes, out));
    ASSERT_EQ(out.Entries.size(), 1u);
    EXPECT_EQ(out.Entries[0].Name, "PNG");
    EXPECT_EQ(Str(out.Entries[0].Data), "z");
}

}  // namespace
}  // namespace tandrel::wire
