// The log lines of a file transfer.
#include "files/TransferLog.h"

#include <algorithm>
#include <cstdio>

namespace tandrel::files {

namespace {
// Names shown in one summary line before the rest are only counted.
constexpr std::size_t NamesShown = 5;
}  // namespace

std::string SizeText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* const units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    unit += 1;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string FileCount(std::int64_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

std::string NameSummary(const std::vector<std::string>& names, std::size_t total) {
  std::string text;
  for (std::size_t index = 0; index < names.size() && index < NamesShown; ++index) {
    if (index > 0) text += ", ";
    text += names[index];
  }
  const std::size_t shown = std::min(names.size(), NamesShown);
  if (total > shown) text += " and " + std::to_string(total - shown) + " more";
  return text;
}

TransferLog::TransferLog(core::Log& log, core::RunState& state, platform::EventLoop& loop)
    : log_(log), state_(state), loop_(loop) {}

void TransferLog::Start(Side side, std::int32_t files) {
  record_ = Record();
  record_.side = side;
  record_.files = files;
  // The peer as its handshake named it, made safe to show.
  record_.peer = state_.IncomingHandshake.ShownLabel();
  if (record_.peer.empty()) record_.peer = "the other computer";
  record_.startTick = loop_.TickCount();
}

void TransferLog::Offering(std::int32_t files, std::size_t folders, std::int64_t bytes) {
  notes_.clear();
  Start(Side::Sending, files);
  std::string line = "Offering " + FileCount(files);
  if (folders > 0) line += " in " + std::to_string(folders) + (folders == 1 ? " folder" : " folders");
  log_.LogLine(line + " (" + SizeText(bytes) + ") to " + record_.peer);
}

void TransferLog::Offered(std::int32_t files) {
  notes_.clear();
  Start(Side::Receiving, files);
  log_.LogLine("Offered by " + record_.peer + ": " + FileCount(files));
}

void TransferLog::Accepted(const std::string& folder) {
  record_.accepted = true;
  record_.startTick = loop_.TickCount();
  if (record_.side == Side::Receiving) log_.LogLine("Receiving " + FileCount(record_.files) + " into " + folder);
}

void TransferLog::Note(const std::string& what, const std::string& name) {
  auto found = std::find_if(notes_.begin(), notes_.end(), [&](const Notes& notes) { return notes.what == what; });
  if (found == notes_.end()) found = notes_.insert(notes_.end(), Notes{what, {}, 0});
  if (found->names.size() < NamesShown) found->names.push_back(name);
  found->total += 1;
}

void TransferLog::LogNotes() {
  for (const Notes& notes : notes_) log_.LogLine(notes.what + ": " + NameSummary(notes.names, notes.total));
  notes_.clear();
}

std::string TransferLog::Elapsed() const {
  const std::uint64_t now = loop_.TickCount();
  const double seconds = now > record_.startTick ? static_cast<double>(now - record_.startTick) / 1000.0 : 0.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string TransferLog::Progress() const {
  return std::to_string(record_.done) + " of " + FileCount(record_.files) + " (" + SizeText(record_.bytes) + " in " +
         Elapsed() + ")";
}

void TransferLog::End(Ending ending, const std::string& why) {
  if (!Running()) return;
  const bool sending = record_.side == Side::Sending;
  const std::string& peer = record_.peer;
  std::string line;
  if (!record_.accepted) {
    if (sending)
      line = "Not accepted by " + peer + ": " + FileCount(record_.files);
    else if (ending == Ending::Here)
      line = "Not accepted, no folder chosen: " + FileCount(record_.files) + " from " + peer;
    else if (ending == Ending::ConnectionLost)
      line = "Offer from " + peer + " ended: the connection ended";
    else
      line = "Offer withdrawn by " + peer + ": " + FileCount(record_.files);
  } else if (ending == Ending::Finished) {
    const std::string count = record_.done == record_.files
                                  ? FileCount(record_.files)
                                  : std::to_string(record_.done) + " of " + FileCount(record_.files);
    line = (sending ? "Sent " : "Received ") + count + " (" + SizeText(record_.bytes) + ") " +
           (sending ? "to " : "from ") + peer + " in " + Elapsed();
  } else {
    line = sending ? "Sending stopped" : "Receiving stopped";
    switch (ending) {
      case Ending::ByPeer:
        line += " by " + peer;
        break;
      case Ending::Here:
        line += " here";
        break;
      case Ending::NoSpace:
        line += ", not enough disk space,";
        break;
      case Ending::NewOffer:
        line += " by a new offer from " + peer;
        break;
      case Ending::ConnectionLost:
        line += ", the connection ended,";
        break;
      case Ending::Refused:
        line += ", " + why + ",";
        break;
      case Ending::Finished:
        break;
    }
    line += " after " + Progress();
  }
  log_.LogLine(line);
  LogNotes();
  record_ = Record();
}

}  // namespace tandrel::files
