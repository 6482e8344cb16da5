// Received files put in place away from the piece that brought them: a file whose last
// byte is written is answered at once, and its commit (date, attributes, the flush that
// a replacement needs, the rename to its final name) runs on threads of its own. Several
// commits may run at once, so the file system can join their flushes.
//
// A file still waiting here is complete and held under its temporary name, locked by its
// writer; it lands whatever happens to its transfer afterwards (an abort, a lost
// connection). Destroying this object completes every commit still waiting.
//
// Add, WaitFor and WaitAll are for the disk worker's thread: they may wait for commits.
// Idle and the two handlers belong to the loop's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Platform.h"

namespace tandrel::files {

class FileCommits {
 public:
  // A commit that failed: the file's name as chosen, and why. Runs on the loop's thread.
  using Failed = std::function<void(const std::string& name, const std::string& why)>;
  // Every commit handed over so far is done. Runs on the loop's thread.
  using Settled = std::function<void()>;

  FileCommits(platform::EventLoop& loop, Failed failed, Settled settled);
  ~FileCommits();
  FileCommits(const FileCommits&) = delete;
  FileCommits& operator=(const FileCommits&) = delete;

  // Hands over a complete file to be put under `name` (its chosen name, as the name rule
  // gave it). Waits while too many files are open here already.
  void Add(std::shared_ptr<platform::PartFile> part, std::int64_t date, std::uint32_t attributes, bool replace,
           std::string name);
  // Returns once no commit under `name` is waiting or running, so that the name rule
  // sees the file that will be there.
  void WaitFor(const std::string& name);
  // Returns once every commit handed over is done.
  void WaitAll();
  // No commit waits or runs, and every report of one has been handled.
  bool Idle() const { return shared_->outstanding.load() == 0; }

 private:
  struct Commit {
    std::shared_ptr<platform::PartFile> part;
    std::int64_t date = -1;
    std::uint32_t attributes = 0;
    bool replace = false;
    std::string name;
  };
  struct Shared {
    bool alive = true;  // on the loop's thread only
    std::atomic<int> outstanding{0};
  };
  void Main();
  // Puts one file in place, counts it off, and reports what the loop must hear.
  void Place(Commit& commit);

  platform::EventLoop& loop_;
  Failed failed_;
  Settled settled_;
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  std::condition_variable work_;  // a commit is queued, or the end
  std::condition_variable done_;  // a commit finished
  std::deque<Commit> queue_;
  std::unordered_map<std::string, int> names_;  // names of commits queued or running
  int pending_ = 0;                              // commits queued or running
  int idleThreads_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tandrel::files
