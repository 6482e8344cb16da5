// The thread that does a file transfer's disk work (reading and writing pieces of up to
// 8 MiB, listing folders, checking space) so that the loop never waits on the disk.
//
// Jobs run one at a time in the order given. A job returns the work that hands its result
// back; that runs later on the loop's thread, from posted work. A job must not touch the
// run state: it gets copies and owned handles, and hands them back in its result.
//
// Destroying the worker waits for the job under way (one piece at most), drops the jobs
// still queued and every result not yet delivered; handles inside them are closed (and
// temporary files removed) by their own destructors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Platform.h"

namespace tandrel::files {

class FileWorker {
 public:
  using Result = std::function<void()>;
  using Job = std::function<Result()>;

  explicit FileWorker(platform::EventLoop& loop);
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  // Queues `job`; the thread starts with the first one.
  void Submit(Job job);
  // No job is queued or running and every result has been handed back.
  bool Idle() const { return shared_->outstanding.load() == 0; }

 private:
  // Shared with the posted results: `alive` is cleared when the worker goes, on the
  // loop's thread, and read there only.
  struct Shared {
    bool alive = true;
    std::atomic<int> outstanding{0};  // jobs submitted whose results are not yet handed back
  };
  void Main();
  void Deliver(Result result);

  platform::EventLoop& loop_;
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tandrel::files
