#include "app/KeepAlivePace.h"

namespace tandrel::app {

KeepAlivePace::KeepAlivePace(platform::EventLoop& loop, std::function<void()> onTick)
    : loop_(loop), onTick_(std::move(onTick)), origin_(loop.TickCount()) {
  timer_ = loop_.CreateTimer(TickMs, true, [this] { OnTimer(); });
}

void KeepAlivePace::OnTimer() {
  // The tick that brought the timer back onto the grid sets the plain interval again.
  if (pace_ == Pace::ToGrid) {
    timer_->SetInterval(TickMs);
    pace_ = Pace::Ticking;
  }
  onTick_();
}

int KeepAlivePace::ToGridPoint(int atLeast) {
  const std::uint64_t since = loop_.TickCount() - origin_;
  const int intoTick = static_cast<int>(since % TickMs);
  int wait = TickMs - intoTick;
  while (wait < atLeast) wait += TickMs;
  return wait;
}

void KeepAlivePace::NothingToDo() {
  if (pace_ == Pace::UnderNotice) return;
  // Also after a quiet tick: each next one is put on the grid afresh.
  timer_->SetInterval(ToGridPoint(QuietMs - TickMs / 2));
  pace_ = Pace::Quiet;
}

void KeepAlivePace::Wanted() {
  if (pace_ != Pace::Quiet) return;
  const int wait = ToGridPoint(1);
  timer_->SetInterval(wait);
  pace_ = wait == TickMs ? Pace::Ticking : Pace::ToGrid;
}

void KeepAlivePace::SetUnderNotice(bool underNotice) {
  if (underNotice) {
    timer_->SetInterval(UnderNoticeMs);
    pace_ = Pace::UnderNotice;
  } else if (pace_ == Pace::UnderNotice) {
    timer_->SetInterval(TickMs);
    pace_ = Pace::Ticking;
  }
}

}  // namespace tandrel::app
