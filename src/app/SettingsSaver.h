// The thread that writes the settings file, so that the loop never waits on the disk.
// Saves are made one at a time in the order given, so two never interleave.
//
// A save is a write made on this thread from what the loop handed it (copies, never the
// run state), and a result handed back on the loop's thread. A save still waiting when a
// newer one comes is dropped for it, result and all: the newer one holds everything the
// older held. Destroying the saver writes what is queued first.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Platform.h"

namespace tandrel::app {

class SettingsSaver {
 public:
  // Runs on this thread; true when the file now holds the save.
  using Write = std::function<bool()>;
  // Runs on the loop's thread with what the write returned.
  using Done = std::function<void(bool saved)>;

  explicit SettingsSaver(platform::EventLoop& loop);
  ~SettingsSaver();
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  void Submit(Write write, Done done);
  // Blocks until nothing is queued or being written, then hands back every result not yet
  // handed back, here. For the end of a run (and for tests), when the loop no longer turns.
  void WaitUntilWritten();

 private:
  struct Save {
    Write write;
    Done done;
  };
  // Shared with the work posted to the loop, which may run after the saver is gone.
  struct Results {
    std::mutex mutex;
    std::deque<std::pair<Done, bool>> finished;
    bool alive = true;  // read and written on the loop's thread only
  };
  void Main();
  void Finish(Done done, bool saved);
  static void HandBack(Results& results);

  platform::EventLoop& loop_;
  std::shared_ptr<Results> results_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Save> queue_;  // at most one save waits
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tandrel::app
