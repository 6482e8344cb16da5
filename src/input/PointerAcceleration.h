// The pointer acceleration this computer gives its own mouse, applied to a peer's relative
// moves before they are injected: the moves arrive raw, as the peer's mouse reported them.
#pragma once

#include <deque>

namespace tandrel::input {

// How this computer accelerates its own pointer, as read from its desktop.
struct PointerAccelSettings {
  enum class Profile {
    Off,       // nothing could be read: moves pass 1:1
    Adaptive,  // the desktop pointer library's default for mice: faster moves go further
    Flat,      // the same library's constant factor, 1 + speed
    XControl,  // the X server's pointer control, where that library is absent
  };
  Profile profile = Profile::Off;
  double speed = 0;  // Adaptive and Flat: the "Accel Speed" setting, -1..1
  // XControl: a move of at least `threshold` (|dx| + |dy|) is multiplied by
  // numerator / denominator; a threshold of 0 multiplies every move.
  int numerator = 1, denominator = 1, threshold = 0;

  bool operator==(const PointerAccelSettings&) const = default;
};

struct PixelMove {
  long dx = 0, dy = 0;
  bool operator==(const PixelMove&) const = default;
};

// The adaptive curve's factor for a pointer moving at `velocity` units/ms of a 1000 dpi
// mouse, with the "Accel Speed" setting `speed` (-1..1).
double AdaptiveFactor(double velocity, double speed);

// Accelerates one stream of relative moves. The velocity the adaptive curve is read at
// comes from the moves themselves and the times they arrived, which the network bunches:
// see Velocity. Cheap enough for every move of a 1000 Hz mouse; no clock of its own.
class PointerAcceleration {
 public:
  explicit PointerAcceleration(PointerAccelSettings settings = {});

  // Takes new settings; the velocity history and the carried fractions stay.
  void SetSettings(const PointerAccelSettings& settings);
  const PointerAccelSettings& Settings() const { return settings_; }

  // One move of (dx, dy) device units that arrived at `timeMs` (a monotonic clock, in
  // milliseconds; never earlier than the move before). Returns the whole pixels to move;
  // the fractions are carried into the next move, so that nothing is lost or added.
  PixelMove Move(double dx, double dy, double timeMs);

  // The velocity, in units/ms, the last move was accelerated for.
  double Velocity() const { return velocity_; }

 private:
  // The moves that arrived together (within a fraction of a millisecond): a burst that the
  // network or a busy loop held back is one arrival, and it stands for the whole time since
  // the arrival before it.
  struct Arrival {
    double time = 0;      // when its first move arrived
    double last = 0;      // when its latest move arrived
    double start = 0;     // when its moves began: the arrival before, within reason
    double distance = 0;  // units moved
    int moves = 0;
  };

  double Factor(double dx, double dy);
  void Arrive(double distance, double timeMs);
  double VelocityOfHistory(double timeMs) const;

  PointerAccelSettings settings_;
  std::deque<Arrival> history_;  // finished arrivals of the last window, oldest first
  Arrival current_;
  bool hasCurrent_ = false;
  double velocity_ = 0, lastVelocity_ = 0;  // units/ms of this arrival and the one before
  double restX_ = 0, restY_ = 0;            // fractions of pixels not moved yet
};

}  // namespace tandrel::input
