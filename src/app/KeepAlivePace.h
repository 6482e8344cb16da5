// The pace of the keep-alive timer. It ticks every 40 ms while anything counts its ticks
// or waits on the network: the switch hold-off, a data link settling, a file transfer,
// messages not yet acknowledged, a connection being made or waiting to ask. When a tick
// finds none of these, the ticks that would have nothing to do are skipped: one in
// QuietMs still runs (the network's keep-alive pings go out from it). As soon as a
// handler leaves something to count or wait on, the ticks come back on the same 40 ms
// grid as before, so whatever they count runs exactly as if none had been skipped.
// Under a box that the network is serviced behind, they run every 2 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Platform.h"

namespace tandrel::app {

class KeepAlivePace {
 public:
  static constexpr int TickMs = 40;
  static constexpr int UnderNoticeMs = 2;
  static constexpr int QuietMs = 25 * TickMs;

  KeepAlivePace(platform::EventLoop& loop, std::function<void()> onTick);

  // A tick found nothing that needs the next ones.
  void NothingToDo();
  // Something needs the ticks again; cheap when they already run.
  void Wanted();
  // While a box is open that the network must keep being serviced behind.
  void SetUnderNotice(bool underNotice);

  bool Quiet() const { return pace_ == Pace::Quiet; }
  platform::Timer& Timer() { return *timer_; }

 private:
  enum class Pace { Ticking, ToGrid, Quiet, UnderNotice };
  void OnTimer();
  // Milliseconds from now to the next moment on the grid at least `atLeast` away.
  int ToGridPoint(int atLeast);

  platform::EventLoop& loop_;
  std::function<void()> onTick_;
  std::unique_ptr<platform::Timer> timer_;
  std::uint64_t origin_;
  Pace pace_ = Pace::Ticking;
};

}  // namespace tandrel::app
