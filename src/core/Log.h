// The connection log shown in the control panel: at most 251 lines, stored exactly as
// given. Every line is also echoed to an output stream (standard error in the program),
// so a person at a terminal and the end-to-end tests read the same lines.
//
// Repeats collapse: a line that repeats the last one, or a pair of lines that repeats the
// two before it (a client that finds no server logs "No answer from ..." and
// "Autoconnect failed" every 3 s), is not appended again; the earlier line is rewritten to
// read "... (repeated N times)", N counting every time it was logged. The echo, which
// cannot rewrite, carries the first repeats as they come and then every tenth with its
// count, so a reader (and a test that counts a few repeats) still sees them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::core {

class Log {
 public:
  static constexpr std::size_t MaxLines = 251;
  // Repeats echoed as they come; later ones only every EchoEvery-th, with the count.
  static constexpr std::size_t EchoedRepeats = 5;
  static constexpr std::size_t EchoEvery = 10;

  // Called after each appended line: the oldest line was dropped first when droppedOldest is set.
  using Observer = std::function<void(const std::string& appended, bool droppedOldest)>;
  // Called after the last `count` lines were rewritten as `lines` (repeats collapsed).
  using RewriteObserver = std::function<void(std::size_t count, const std::vector<std::string>& lines)>;

  // echo may be null (no echo). The log starts with the program's start line.
  explicit Log(std::ostream* echo);

  void LogLine(std::string_view text);
  void SetObserver(Observer observer) { observer_ = std::move(observer); }
  void SetRewriteObserver(RewriteObserver observer) { rewriteObserver_ = std::move(observer); }

  // The lines as shown, collapsed repeats with their count.
  const std::deque<std::string>& Lines() const { return lines_; }
  // Whether `line` was logged (a collapsed line counts as its own text) and is still kept.
  bool Contains(std::string_view line) const;
  // How often `text` was logged, as far as the kept lines tell.
  std::size_t Count(std::string_view text) const;
  // Every call of LogLine so far, repeats included, and the text of the last one.
  std::size_t LinesLogged() const { return logged_; }
  const std::string& LastLogged() const { return lastLogged_; }

 private:
  struct Entry {
    std::string text;
    std::size_t count = 1;
  };
  static std::string Shown(const Entry& entry);
  // Entry `fromEnd` places before the last (0: the last).
  Entry& FromEnd(std::size_t fromEnd) { return entries_[entries_.size() - 1 - fromEnd]; }
  bool Repeats(std::string_view text);
  void Append(std::string_view text);
  // The last `count` lines are shown afresh from their entries.
  void Rewrite(std::size_t count, std::size_t replaced);
  void Echo(const Entry& entry);

  std::deque<std::string> lines_;
  std::deque<Entry> entries_;  // one per line
  // While a pair repeats, which of the last two lines is due next (0 the older, 1 the last).
  bool pairRun_ = false;
  std::size_t pairNext_ = 0;
  std::size_t logged_ = 0;
  std::string lastLogged_;
  std::ostream* echo_;
  Observer observer_;
  RewriteObserver rewriteObserver_;
};

}  // namespace tandrel::core
