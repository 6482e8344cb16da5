// The connection log shown in the control panel: at most 251 lines, stored exactly as
// given. Every line is also echoed to an output stream (standard error in the program),
// so a person at a terminal and the end-to-end tests read the same lines.
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tandrel::core {

class Log {
 public:
  static constexpr std::size_t MaxLines = 251;

  // Called after each change: the oldest line was dropped first when droppedOldest is set.
  using Observer = std::function<void(const std::string& appended, bool droppedOldest)>;

  // echo may be null (no echo). The log starts with the program's start line.
  explicit Log(std::ostream* echo);

  void LogLine(std::string_view text);
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  const std::deque<std::string>& Lines() const { return lines_; }
  bool Contains(std::string_view line) const;

 private:
  std::deque<std::string> lines_;
  std::ostream* echo_;
  Observer observer_;
};

}  // namespace tandrel::core
