// The connection log: the start line, the 251-line rule, the echo.
#include "core/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "core/RunState.h"

namespace tandrel::core {
namespace {

// The panel's copy of `log`, kept by the log's observers as the panel keeps it; lives as
// long as the log's observers may run.
const std::deque<std::string>& FollowedByPanel(Log& log) {
  auto panel = std::make_shared<std::deque<std::string>>(log.Lines());
  log.SetObserver([panel](const std::string& line, bool droppedOldest) {
    if (droppedOldest) panel->pop_front();
    panel->push_back(line);
  });
  log.SetRewriteObserver([panel](std::size_t count, const std::vector<std::string>& lines) {
    panel->erase(panel->end() - static_cast<std::ptrdiff_t>(count), panel->end());
    panel->insert(panel->end(), lines.begin(), lines.end());
  });
  return *panel;
}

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

// Repeats fold into the lines they repeat; the panel, fed by the two observers, shows what
// the log holds; the echo carries the first repeats and then every tenth with its count.
TEST(LogTest, RepeatsFoldIntoTheLinesTheyRepeat) {
  using Lines = std::vector<std::string>;
  auto times = [](const std::string& text, int n) { return text + " (repeated " + std::to_string(n) + " times)"; };
  auto repeat = [](const Lines& group, int n) {
    Lines lines;
    for (int i = 0; i < n; ++i) lines.insert(lines.end(), group.begin(), group.end());
    return lines;
  };
  const std::string NoAnswer = "No answer from 127.0.0.1 port 24800";
  const std::string Failed = "Autoconnect failed";
  const std::string Hint = "No server reached for 30 s.";
  struct Case {
    const char* name;
    Lines logged;
    Lines shown;  // after the start line
    Lines echoed;
  };
  Lines flood = repeat({NoAnswer, Failed}, 10);
  flood.push_back(Hint);
  const Lines floodTail = repeat({NoAnswer, Failed}, 3);
  flood.insert(flood.end(), floodTail.begin(), floodTail.end());
  const std::vector<Case> cases{
      {"a line again and again", {"A", "A", "A"}, {times("A", 3)}, {"A", "A", "A"}},
      {"an alternating pair", {"A", "B", "A", "B", "A"}, {times("A", 3), times("B", 2)}, {"A", "B", "A", "B", "A"}},
      {"a line back after another stays where it came", {"A", "B", "A", "C"}, {"A", "B", "A", "C"}, {"A", "B", "A", "C"}},
      {"a pair that ends", {"A", "B", "A", "B", "C", "B"}, {times("A", 2), times("B", 2), "C", "B"},
       {"A", "B", "A", "B", "C", "B"}},
      {"a run, then a pair", {"A", "A", "B", "A", "B", "A"}, {times("A", 2), times("B", 2), times("A", 2)},
       {"A", "A", "B", "A", "B", "A"}},
      {"no server: the hint breaks the flood", flood,
       {times(NoAnswer, 10), times(Failed, 10), Hint, times(NoAnswer, 3), times(Failed, 3)},
       [&] {
         Lines echo = repeat({NoAnswer, Failed}, 5);
         echo.insert(echo.end(), {times(NoAnswer, 10), times(Failed, 10), Hint});
         echo.insert(echo.end(), floodTail.begin(), floodTail.end());
         return echo;
       }()},
      {"a long run echoes every tenth", Lines(25, "X"), {times("X", 25)},
       {"X", "X", "X", "X", "X", times("X", 10), times("X", 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream echo;
    Log log(&echo);
    const std::deque<std::string>& panel = FollowedByPanel(log);
    for (const std::string& line : c.logged) log.LogLine(line);

    Lines shown(log.Lines().begin() + 1, log.Lines().end());
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(panel, log.Lines());
    Lines echoed;
    std::istringstream in(echo.str());
    for (std::string line; std::getline(in, line);) echoed.push_back(line);
    echoed.erase(echoed.begin());  // the start line
    EXPECT_EQ(echoed, c.echoed);
    EXPECT_EQ(log.LinesLogged(), c.logged.size());
    EXPECT_EQ(log.LastLogged(), c.logged.back());
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(log.Contains(line)) << line;
      EXPECT_EQ(log.Count(line), static_cast<std::size_t>(std::count(c.logged.begin(), c.logged.end(), line))) << line;
    }
  }

  // A full log: the pair's first repeat took the room of the oldest line, and the panel
  // follows when it is folded in again.
  Log log(nullptr);
  const std::deque<std::string>& panel = FollowedByPanel(log);
  for (int i = 1; i <= 248; ++i) log.LogLine("line " + std::to_string(i));
  for (const char* line : {"A", "B", "A", "B"}) log.LogLine(line);
  EXPECT_EQ(log.Lines().size(), 250u);
  EXPECT_EQ(log.Lines().back(), times("B", 2));
  EXPECT_EQ(panel, log.Lines());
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
