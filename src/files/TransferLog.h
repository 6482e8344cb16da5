// The log lines of a file transfer, on either side: what was offered and by whom, where it
// goes, how it ended (with its counts, bytes and time), and the files passed over or
// renamed on the way, each kind in one line summed up after a few names, so that a long
// list does not push everything else out of the 251-line log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Log.h"
#include "core/RunState.h"
#include "platform/Platform.h"

namespace tandrel::files {

// "0 bytes", "512 bytes", "1.5 KB", "20.0 MB", "1.2 GB": steps of 1024, as the speed
// display counts its MB.
std::string SizeText(std::int64_t bytes);
// "1 file", "3 files".
std::string FileCount(std::int64_t count);
// The first few names, then how many more: "a, b, c, d, e and 12 more".
std::string NameSummary(const std::vector<std::string>& names, std::size_t total);

class TransferLog {
 public:
  // How a transfer ended.
  enum class Ending {
    Finished,        // every file went its way
    ByPeer,          // the other computer ended it (its Abort, its folder dialog cancelled)
    Here,            // the user here (Abort, the folder dialog cancelled)
    NoSpace,         // the user here, at the disk-space question
    NewOffer,        // a new offer from the other computer replaced it
    ConnectionLost,  // the connection or the data link went
    Refused,         // the other computer sent more than it declared (`why` says what)
  };

  TransferLog(core::Log& log, core::RunState& state, platform::EventLoop& loop);

  // This computer offers files: logs the offer.
  void Offering(std::int32_t files, std::size_t folders, std::int64_t bytes);
  // The other computer offers files: logs the offer.
  void Offered(std::int32_t files);
  // The offer was accepted (on the receiver, into `folder`, which is logged); the time runs.
  void Accepted(const std::string& folder);
  // Data of a file sent or written.
  void AddBytes(std::int64_t bytes) { record_.bytes += bytes; }
  // A file is complete: sent whole, or written here.
  void FileDone() { record_.done += 1; }
  // The receiver answered for a file, whatever became of it.
  void FileHandled() { record_.handled += 1; }
  // Every offered file has been answered for (the sender's end then is a normal end).
  bool AllHandled() const { return record_.handled >= record_.files; }
  // A name passed over, renamed or lost, under `what` (the start of its summary line).
  // The name is shown as given: callers pass names from the peer through ShownFileName.
  void Note(const std::string& what, const std::string& name);
  // Logs the summary line of every kind noted so far, and forgets them.
  void LogNotes();
  // Logs how the transfer ended, then its notes, and forgets it; nothing when none runs.
  // `why` is the reason of a refusal.
  void End(Ending ending, const std::string& why = {});
  bool Running() const { return record_.side != Side::None; }

 private:
  enum class Side { None, Sending, Receiving };
  struct Record {
    Side side = Side::None;
    std::string peer;
    std::int32_t files = 0;    // offered
    std::int32_t done = 0;     // sent whole or written
    std::int32_t handled = 0;  // answered by the receiver
    std::int64_t bytes = 0;
    bool accepted = false;
    std::uint64_t startTick = 0;
  };
  struct Notes {
    std::string what;
    std::vector<std::string> names;  // the first few
    std::size_t total = 0;
  };
  void Start(Side side, std::int32_t files);
  // "1 of 3 files (8.0 MB in 1.2 s)".
  std::string Progress() const;
  std::string Elapsed() const;

  core::Log& log_;
  core::RunState& state_;
  platform::EventLoop& loop_;
  Record record_;
  std::vector<Notes> notes_;
};

}  // namespace tandrel::files
