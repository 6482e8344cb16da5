// The file transfer's disk thread.
#include "files/FileWorker.h"
#include "core/BackgroundThread.h"


namespace tandrel::files {

FileWorker::FileWorker(platform::EventLoop& loop) : loop_(loop), shared_(std::make_shared<Shared>()) {}

FileWorker::~FileWorker() {
  shared_->alive = false;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FileWorker::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  ++shared_->outstanding;
  if (!core::StartGivingWay(thread_, [this] { Main(); })) {
    // No thread to be had: the job runs here, as the only way to get on.
    Job job;
    {
      std::lock_guard lock(mutex_);
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Deliver(job());
    return;
  }
  wake_.notify_all();
}

void FileWorker::Main() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Result result = job();
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    Deliver(std::move(result));
  }
}

void FileWorker::Deliver(Result result) {
  if (!result) {
    --shared_->outstanding;
    return;
  }
  // The loop outlives the worker (the worker is joined before it goes), so posting is
  // safe here; whether the result still matters is decided on the loop's thread.
  loop_.Post([shared = shared_, result = std::move(result)]() mutable {
    if (shared->alive) result();
    result = nullptr;
    --shared->outstanding;
  });
}

}  // namespace tandrel::files
