// The connection log: the start line, the 251-line rule, the echo.
#include "core/Log.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/RunState.h"

namespace tandrel::core {
namespace {

TEST(LogTest, StartsWithTheStartLineAndKeepsTheNewest251Lines) {
  std::ostringstream echo;
  Log log(&echo);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines().front(),
            "Tandrel V1.2.5  (Make sure all your computers have version number 1.2.5 installed)");
  int dropped = 0;
  // The flag adds 0 or 1 for each line, so dropped counts the lines that pushed out an older one.
  log.SetObserver([&](const std::string&, bool droppedOldest) { dropped += droppedOldest; });

  for (int i = 1; i <= 250; ++i) log.LogLine("line " + std::to_string(i));
  EXPECT_EQ(log.Lines().size(), 251u);
  EXPECT_EQ(dropped, 0);
  log.LogLine("line 251");
  log.LogLine("line 252");
  EXPECT_EQ(log.Lines().size(), 251u);
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(log.Lines().front(), "line 2");
  EXPECT_EQ(log.Lines().back(), "line 252");

  // Every line reaches the echo exactly as stored, one per line.
  std::istringstream lines(echo.str());
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, StartLine);
  std::size_t count = 1;
  for (std::string line; std::getline(lines, line);) ++count;
  // One start line and 252 logged ones: the echo keeps what the log has dropped.
  EXPECT_EQ(count, 253u);
}

TEST(RunStateTest, ScreenFiguresFollowTheirFormulas) {
  struct Case {
    std::int64_t width, height;
    std::uint32_t diagonal;
  };
  // sqrt(1920^2 + 1080^2) * 256 = 563 944.24; 3 x 4 gives exactly 5 * 256.
  for (const Case& c : {Case{1920, 1080, 563944}, Case{3, 4, 1280}, Case{0, 0, 0}})
    EXPECT_EQ(ComputeScreenDiagonal(c.width, c.height), c.diagonal) << c.width << "x" << c.height;

  // The figures fit height * (100 - percent) / 200 in whole numbers: 1080 * 10 / 200 = 54.
  EXPECT_EQ(ComputeBorderMargin(1080, 90), 54);
  EXPECT_EQ(ComputeBorderMargin(1080, 80), 108);
  EXPECT_EQ(ComputeBorderMargin(1080, 100), 0);
  EXPECT_EQ(ComputeBorderMargin(1081, 1), 535);  // 1081 * 99 / 200 = 535.095
  // 1080 * (100 - 300) / 200 = -1080, so a percentage above 100 gives a negative margin and is not
  // cut to 0.
  EXPECT_EQ(ComputeBorderMargin(1080, 300), -1080);  // out-of-range values stay in force
}

}  // namespace
}  // namespace tandrel::core
