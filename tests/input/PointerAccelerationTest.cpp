// Pointer acceleration of received moves: the adaptive curve at the pace of a steady
// stream, the flat and X pointer control rules, fractions carried without drift, and
// bursts that the network held back read at the pace they were made.
#include "input/PointerAcceleration.h"

#include <gtest/gtest.h>

namespace tandrel::input {
namespace {

using Profile = PointerAccelSettings::Profile;

PointerAccelSettings Adaptive(double speed) { return {Profile::Adaptive, speed}; }
PointerAccelSettings Flat(double speed) { return {Profile::Flat, speed}; }
PointerAccelSettings XControl(int numerator, int denominator, int threshold) {
  return {Profile::XControl, 0, numerator, denominator, threshold};
}

// Feeds `count` moves of (dx, 0), one every `intervalMs` from `startMs`; returns the pixels
// the pointer went.
long Stream(PointerAcceleration& curve, double dx, double intervalMs, int count, double startMs = 0) {
  long total = 0;
  for (int i = 0; i < count; ++i) total += curve.Move(dx, 0, startMs + i * intervalMs).dx;
  return total;
}

TEST(PointerAcceleration, ASteadyStreamMovesAsTheAdaptiveCurveSays) {
  // Factors worked out by hand from the published curve: deceleration 10v + 0.3 below
  // 0.07 units/ms, 1:1 up to a threshold of 0.4 - 0.25 speed (at least 0.2), then an
  // incline of 1.1 + 0.75 speed, capped at 2 + 1.5 speed.
  const struct {
    const char* name;
    double speed;
    double units;       // of each move; negative: leftwards
    double intervalMs;  // between moves
    double factor;
  } cases[] = {
      {"creeping is slowed", 0, 1, 20, 0.8},             // 0.05 units/ms
      {"creeping leftwards too", 0, -1, 20, 0.8},
      {"a slow hand is 1:1", 0, 1, 5, 1.0},              // 0.2
      {"a brisk hand is sped up", 0, 1, 1, 1.66},        // 1.0: 1 + 1.1 * 0.6
      {"a fast hand hits the cap", 0, 8, 1, 2.0},        // 8.0
      {"a 125 Hz mouse at the same pace", 0, 8, 8, 1.66},
      {"speed +1: earlier and steeper", 1, 1, 1, 2.48},  // 1 + 1.85 * 0.8
      {"speed +1: a higher cap", 1, 8, 1, 3.5},
      {"speed +0.5", 0.5, 1, 1, 2.069},                  // 1 + 1.475 * 0.725
      {"speed -0.5: 1:1 up to a later threshold", -0.5, 1, 5, 1.0},
      {"speed -0.5: a lower cap", -0.5, 2, 1, 1.25},
      {"speed -1 halves everything", -1, 8, 1, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointerAcceleration curve(Adaptive(c.speed));
    Stream(curve, c.units, c.intervalMs, 100);  // up to pace
    const long moved = Stream(curve, c.units, c.intervalMs, 100, 100 * c.intervalMs);
    EXPECT_NEAR(moved, c.factor * c.units * 100, 1.0);
  }
}

TEST(PointerAcceleration, FlatAndXControlIgnoreThePace) {
  const struct {
    const char* name;
    PointerAccelSettings settings;
    double dx, dy;
    PixelMove slow, fast;  // the move alone, and in a fast stream
  } cases[] = {
      {"flat +0.5", Flat(0.5), 4, -2, {6, -3}, {6, -3}},
      {"flat -0.75", Flat(-0.75), 8, 4, {2, 1}, {2, 1}},
      {"X: under the threshold", XControl(2, 1, 4), 2, 1, {2, 1}, {2, 1}},
      {"X: at the threshold", XControl(2, 1, 4), 2, -2, {4, -4}, {4, -4}},
      {"X: over it", XControl(2, 1, 4), -10, 5, {-20, 10}, {-20, 10}},
      {"X: threshold 0 is always", XControl(3, 1, 0), 1, 0, {3, 0}, {3, 0}},
      {"none", PointerAccelSettings{}, 7, -3, {7, -3}, {7, -3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointerAcceleration curve(c.settings);
    EXPECT_EQ(curve.Move(c.dx, c.dy, 0), c.slow);
    PixelMove last;
    for (int i = 1; i <= 50; ++i) last = curve.Move(c.dx, c.dy, 1000 + i);
    EXPECT_EQ(last, c.fast);
  }
}

TEST(PointerAcceleration, FractionsAddUpWithoutDrift) {
  // 1.5 and 0.25 pixels a move: nothing lost, nothing added, in either direction.
  PointerAcceleration half(XControl(3, 2, 0));
  long x = 0, y = 0;
  for (int i = 0; i < 1001; ++i) {
    const PixelMove move = half.Move(1, -1, i);
    EXPECT_LE(std::abs(move.dx), 2);
    x += move.dx;
    y += move.dy;
  }
  EXPECT_EQ(x, 1501);
  EXPECT_EQ(y, -1501);

  PointerAcceleration quarter(Flat(-0.75));
  long total = 0;
  for (int i = 0; i < 1000; ++i) total += quarter.Move(i % 2 == 0 ? 1 : 3, 0, i).dx;
  EXPECT_EQ(total, 500);  // 2000 units at 0.25
}

TEST(PointerAcceleration, ABurstHeldBackReadsAtThePaceItWasMade) {
  // A slow hand, 1:1 on the curve: one unit every 5 ms. Then nothing arrives for 50 ms and
  // the ten moves made meanwhile arrive at once; the stream goes on. Read on its own, the
  // burst would be ten units in no time, sped up to the cap.
  PointerAcceleration curve(Adaptive(0));
  Stream(curve, 1, 5, 100);  // ends at 495 ms
  long moved = 0;
  for (int i = 0; i < 10; ++i) moved += curve.Move(1, 0, 545).dx;
  moved += Stream(curve, 1, 5, 20, 550);
  EXPECT_NEAR(moved, 30, 1);
  EXPECT_NEAR(curve.Velocity(), 0.2, 0.01);

  // A burst that starts a motion, after a long rest: not read as a fast one either.
  PointerAcceleration fromRest(Adaptive(0));
  long burst = 0;
  for (int i = 0; i < 20; ++i) burst += fromRest.Move(1, 0, 2000).dx;
  EXPECT_LE(burst, 20);
}

TEST(PointerAcceleration, NewSettingsTakeEffectOnTheNextMove) {
  PointerAcceleration curve(Adaptive(0));
  Stream(curve, 8, 1, 50);
  EXPECT_EQ(curve.Move(8, 0, 50).dx, 16);
  curve.SetSettings(Adaptive(1));
  EXPECT_EQ(curve.Move(8, 0, 51).dx, 28);
  curve.SetSettings(Flat(0));
  EXPECT_EQ(curve.Move(8, 0, 52).dx, 8);
}

}  // namespace
}  // namespace tandrel::input
