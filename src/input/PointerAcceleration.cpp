// Pointer acceleration of received relative moves: the curves, the velocity they are read
// at, and the fractions of pixels carried between moves.
#include "input/PointerAcceleration.h"

#include <algorithm>
#include <cmath>

namespace tandrel::input {
namespace {

// Moves that arrive this close to the first move of an arrival belong to it: one network
// packet or one pass of the loop, handled within microseconds.
constexpr double SameArrivalMs = 0.5;
// The velocity is the distance of the arrivals of this window over the time they took.
// Longer smooths the network's jitter better; shorter follows a change of pace sooner.
constexpr double WindowMs = 32;
// A moving mouse reports at least this often, so an arrival after a pause is taken to have
// begun no earlier than this long per move before it: the pause is not part of the motion.
constexpr double MaxMoveIntervalMs = 25;
// Past this, the last arrival says nothing of the pointer's pace: it is starting anew.
constexpr double RestAfterMs = 500;

}  // namespace

// The desktop's pointer library's adaptive curve for mice, with its published constants:
// below 0.07 units/ms a move is slowed (to 30% at rest), then 1:1 up to a threshold, then
// faster in a straight incline up to a maximum factor. The speed setting lowers the
// threshold, steepens the incline and raises the maximum. Velocities are those of a
// 1000 dpi mouse, which is also what that library assumes of a mouse it knows nothing of.
double AdaptiveFactor(double velocity, double speed) {
  speed = std::clamp(speed, -1.0, 1.0);
  const double threshold = std::max(0.4 - 0.25 * speed, 0.2);  // units/ms
  const double maximum = 2.0 + 1.5 * speed;
  const double incline = 1.1 + 0.75 * speed;
  double factor = 1;
  if (velocity < 0.07)
    factor = 10 * velocity + 0.3;
  else if (velocity >= threshold)
    factor = incline * (velocity - threshold) + 1;
  return std::min(factor, maximum);
}

PointerAcceleration::PointerAcceleration(PointerAccelSettings settings) : settings_(settings) {}

void PointerAcceleration::SetSettings(const PointerAccelSettings& settings) { settings_ = settings; }

PixelMove PointerAcceleration::Move(double dx, double dy, double timeMs) {
  if (dx == 0 && dy == 0) return {};
  Arrive(std::hypot(dx, dy), timeMs);
  const double factor = Factor(dx, dy);
  restX_ += dx * factor;
  restY_ += dy * factor;
  const double wholeX = std::trunc(restX_), wholeY = std::trunc(restY_);
  restX_ -= wholeX;
  restY_ -= wholeY;
  return {static_cast<long>(wholeX), static_cast<long>(wholeY)};
}

double PointerAcceleration::Factor(double dx, double dy) {
  using Profile = PointerAccelSettings::Profile;
  switch (settings_.profile) {
    case Profile::Adaptive: {
      // Averaged between this arrival's velocity and the one before (Simpson's rule), as
      // the library does between events, so that a change of pace does not jerk.
      const double now = AdaptiveFactor(velocity_, settings_.speed);
      const double before = AdaptiveFactor(lastVelocity_, settings_.speed);
      const double between = AdaptiveFactor((velocity_ + lastVelocity_) / 2, settings_.speed);
      return (now + before + 4 * between) / 6;
    }
    case Profile::Flat: return std::max(1 + std::clamp(settings_.speed, -1.0, 1.0), 0.005);
    case Profile::XControl:
      if (settings_.numerator <= 0 || settings_.denominator <= 0) return 1;
      // The server counts a move of exactly the threshold as over it.
      if (settings_.threshold > 0 && std::abs(dx) + std::abs(dy) < settings_.threshold) return 1;
      return static_cast<double>(settings_.numerator) / settings_.denominator;
    case Profile::Off: break;
  }
  return 1;
}

// The velocity of a move is that of the arrivals before its own. Its own arrival may be a
// burst held back for a while: read on its own, its moves would look as if made in no time
// at all. Taken over the time since the arrival before, a held-back burst reads at the pace
// it was made, and a steady stream in bursts of any size reads at its true pace.
void PointerAcceleration::Arrive(double distance, double timeMs) {
  if (hasCurrent_ && timeMs - current_.time <= SameArrivalMs) {
    current_.last = timeMs;
    current_.distance += distance;
    ++current_.moves;
    return;
  }
  if (hasCurrent_) {
    current_.start = std::max(current_.start, current_.time - current_.moves * MaxMoveIntervalMs);
    history_.push_back(current_);
    while (history_.front().time <= current_.time - WindowMs) history_.pop_front();
  }
  // An arrival after a rest began no one knows when: it only marks the time the motion
  // started from, and the pace is known from the arrival after next on.
  const bool fromRest = !hasCurrent_ || timeMs - current_.last > RestAfterMs;
  lastVelocity_ = velocity_;
  velocity_ = VelocityOfHistory(timeMs);
  current_ = {timeMs, timeMs, fromRest ? timeMs : current_.last, distance, 1};
  hasCurrent_ = true;
}

double PointerAcceleration::VelocityOfHistory(double timeMs) const {
  if (history_.empty() || timeMs - history_.back().last > RestAfterMs) return 0;
  const Arrival& oldest = history_.front();
  double distance = oldest.start < oldest.time ? oldest.distance : 0;
  for (auto arrival = history_.begin() + 1; arrival != history_.end(); ++arrival) distance += arrival->distance;
  const double span = history_.back().last - oldest.start;
  return span > 0 ? distance / span : 0;
}

}  // namespace tandrel::input
