// The connection log and its echo.
#include "core/Log.h"

#include <algorithm>
#include <ostream>

#include "core/RunState.h"

namespace tandrel::core {

Log::Log(std::ostream* echo) : echo_(echo) {
  // No observer can be set yet, so none is told of this line.
  lines_.emplace_back(StartLine);
  if (echo_ != nullptr) *echo_ << StartLine << '\n' << std::flush;
}

void Log::LogLine(std::string_view text) {
  bool dropped = false;
  // Room is made before the append: with 251 lines stored, one goes, and the new line makes 251
  // again.
  while (lines_.size() > MaxLines - 1) {
    lines_.pop_front();
    dropped = true;
  }
  lines_.emplace_back(text);
  if (echo_ != nullptr) *echo_ << text << '\n' << std::flush;
  if (observer_) observer_(lines_.back(), dropped);
}

// Matches whole lines exactly, and only those not yet dropped.
bool Log::Contains(std::string_view line) const {
  return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

}  // namespace tandrel::core
