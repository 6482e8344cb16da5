// The connection log, its collapsed repeats and its echo.
#include "core/Log.h"

#include <algorithm>
#include <ostream>

#include "core/RunState.h"

namespace tandrel::core {

Log::Log(std::ostream* echo) : lastLogged_(StartLine), echo_(echo) {
  lines_.emplace_back(StartLine);
  entries_.push_back(Entry{StartLine, 1});
  if (echo_ != nullptr) *echo_ << StartLine << '\n' << std::flush;
}

std::string Log::Shown(const Entry& entry) {
  if (entry.count < 2) return entry.text;
  return entry.text + " (repeated " + std::to_string(entry.count) + " times)";
}

void Log::LogLine(std::string_view text) {
  ++logged_;
  lastLogged_ = text;
  if (Repeats(text)) return;
  pairRun_ = false;
  Append(text);
}

// Folds `text` into the lines it repeats; false when it repeats nothing.
bool Log::Repeats(std::string_view text) {
  const std::size_t size = entries_.size();
  if (pairRun_) {
    Entry& due = FromEnd(1 - pairNext_);
    if (due.text == text) {
      ++due.count;
      Rewrite(2, 2);
      Echo(due);
      pairNext_ = 1 - pairNext_;
      return true;
    }
    pairRun_ = false;
  }
  if (entries_.back().text == text) {
    ++entries_.back().count;
    Rewrite(1, 1);
    Echo(entries_.back());
    return true;
  }
  // A pair repeats only once both of its lines have come again (A B A B): a line that
  // merely comes back after another (A B A) stays where it came, or the order would lie.
  if (size >= 3 && text == FromEnd(1).text && FromEnd(0).text == FromEnd(2).text &&
      FromEnd(0).count == 1 && FromEnd(1).count == 1 && FromEnd(2).count == 1) {
    entries_.pop_back();
    lines_.pop_back();
    ++FromEnd(1).count;
    ++FromEnd(0).count;
    Rewrite(2, 3);
    Echo(FromEnd(0));
    pairRun_ = true;
    pairNext_ = 0;
    return true;
  }
  return false;
}

void Log::Append(std::string_view text) {
  bool dropped = false;
  while (lines_.size() > MaxLines - 1) {
    lines_.pop_front();
    entries_.pop_front();
    dropped = true;
  }
  entries_.push_back(Entry{std::string(text), 1});
  lines_.emplace_back(text);
  Echo(entries_.back());
  if (observer_) observer_(lines_.back(), dropped);
}

void Log::Rewrite(std::size_t count, std::size_t replaced) {
  std::vector<std::string> shown;
  for (std::size_t i = count; i-- > 0;) {
    lines_[lines_.size() - 1 - i] = Shown(FromEnd(i));
    shown.push_back(lines_[lines_.size() - 1 - i]);
  }
  if (rewriteObserver_) rewriteObserver_(replaced, shown);
}

void Log::Echo(const Entry& entry) {
  if (echo_ == nullptr) return;
  if (entry.count <= EchoedRepeats) {
    *echo_ << entry.text << '\n' << std::flush;
  } else if (entry.count % EchoEvery == 0) {
    *echo_ << Shown(entry) << '\n' << std::flush;
  }
}

bool Log::Contains(std::string_view line) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == line; }) ||
         std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::size_t Log::Count(std::string_view text) const {
  std::size_t count = 0;
  for (const Entry& entry : entries_)
    if (entry.text == text) count += entry.count;
  return count;
}

}  // namespace tandrel::core
