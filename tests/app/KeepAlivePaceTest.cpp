// The keep-alive timer's pace on the simulated clock: ticks with nothing to do are
// skipped, and the ticks that come back land where a steady 40 ms timer would have put them.
#include "app/KeepAlivePace.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/fake/FakePlatform.h"

namespace tandrel::app {
namespace {

class KeepAlivePaceTest : public ::testing::Test {
 protected:
  KeepAlivePaceTest()
      : origin(loop.TickCount()), pace(loop, [this] {
          ticks.push_back(loop.TickCount() - origin);
          if (idle) pace.NothingToDo();
        }) {}

  // The ticks up to `until` milliseconds after the start, and forgets them.
  std::vector<std::uint64_t> TicksUntil(std::uint64_t until) {
    loop.Advance(origin + until - loop.TickCount());
    std::vector<std::uint64_t> seen;
    seen.swap(ticks);
    return seen;
  }

  platform::fake::FakeLoop loop;
  std::uint64_t origin;
  bool idle = false;
  std::vector<std::uint64_t> ticks;
  KeepAlivePace pace;
};

using Ticks = std::vector<std::uint64_t>;

TEST_F(KeepAlivePaceTest, TicksWithNothingToDoAreSkippedAndTheNextOnesLandOnTheGrid) {
  EXPECT_EQ(TicksUntil(120), (Ticks{40, 80, 120}));
  idle = true;
  // The tick at 160 finds nothing to do: one a second from then on.
  EXPECT_EQ(TicksUntil(2200), (Ticks{160, 1160, 2160}));
  EXPECT_TRUE(pace.Quiet());

  // Something wants the ticks 7 ms into a tick period: the next one comes 33 ms later,
  // then every 40 ms, on the grid of a timer that never stopped.
  idle = false;
  loop.Advance(7);
  pace.Wanted();
  EXPECT_FALSE(pace.Quiet());
  EXPECT_EQ(TicksUntil(2330), (Ticks{2240, 2280, 2320}));
  pace.Wanted();  // already ticking: nothing changes
  EXPECT_EQ(TicksUntil(2400), (Ticks{2360, 2400}));

  // Quiet again, and wanted exactly on a grid point: a whole period to the next tick.
  idle = true;
  EXPECT_EQ(TicksUntil(3000), (Ticks{2440}));
  loop.Advance(origin + 3040 - loop.TickCount());
  idle = false;
  pace.Wanted();
  EXPECT_EQ(TicksUntil(3120), (Ticks{3080, 3120}));
}

TEST_F(KeepAlivePaceTest, UnderANoticeTheTicksRunEvery2MsAndAreNeverSkipped) {
  idle = true;
  EXPECT_EQ(TicksUntil(40), (Ticks{40}));
  pace.SetUnderNotice(true);
  EXPECT_EQ(pace.Timer().Interval(), KeepAlivePace::UnderNoticeMs);
  EXPECT_EQ(TicksUntil(50).size(), 5u);  // each tick finds nothing to do, none is skipped
  pace.Wanted();
  EXPECT_EQ(pace.Timer().Interval(), KeepAlivePace::UnderNoticeMs);
  pace.SetUnderNotice(false);
  EXPECT_EQ(pace.Timer().Interval(), KeepAlivePace::TickMs);
  EXPECT_EQ(TicksUntil(90), (Ticks{90}));  // then quiet, as nothing is to do
  EXPECT_TRUE(pace.Quiet());
}

}  // namespace
}  // namespace tandrel::app
