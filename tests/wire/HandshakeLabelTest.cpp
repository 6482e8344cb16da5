// The handshake's user label as text: stored cut to 255 bytes with a zero after it, and read
// no further than 255 bytes even when the peer sent no zero at all.
#include "wire/HandshakeRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tandrel::wire {
namespace {

TEST(HandshakeLabelTest, StoresTheLabelCutTo255BytesAndZeroesTheRest)
{
    struct Case {
        std::string text;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"anna@OFFICE", "anna@OFFICE"},
        {"Jos\xE9@HOME", "Jos\xE9@HOME"},
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(256, 'y'), std::string(255, 'y')},
        {std::string(254, 'z') + "ab", std::string(254, 'z') + "a"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.stored);
        HandshakeRecord record;
        record.UserLabel.fill(0xFF);
        record.SetLabel(test.text);

        EXPECT_EQ(record.Label(), test.stored);
        const auto zeros = record.UserLabel.begin() + static_cast<std::ptrdiff_t>(test.stored.size());
        EXPECT_TRUE(std::all_of(zeros, record.UserLabel.end(), [](std::uint8_t byte) { return byte == 0; }));
    }
}

TEST(HandshakeLabelTest, ReadsAReceivedLabelUpToItsFirstZeroOr255Bytes)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> start; // the first bytes; the rest of the 256 are 'q'
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no zero anywhere", {}, std::string(255, 'q')},
        {"text after the first zero", {'a', 'b', 0, 'c', 'd'}, "ab"},
        {"zero first", {0}, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        HandshakeRecord record;
        record.UserLabel.fill('q');
        std::copy(test.start.begin(), test.start.end(), record.UserLabel.begin());
        EXPECT_EQ(record.Label(), test.expected);
    }
}

} // namespace
} // namespace tandrel::wire
