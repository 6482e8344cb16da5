// Received files put in place on threads of their own.
#include "files/FileCommits.h"

#include <system_error>

#include "core/BackgroundThread.h"

namespace tandrel::files {

namespace {
// Files open here at most (each holds a descriptor); the disk worker waits beyond that.
constexpr int MostPending = 64;
// Enough flushes at once for the file system to join them into one.
constexpr std::size_t MostThreads = 4;
constexpr const char* NotPlaced = "cannot be put in place";
}  // namespace

FileCommits::FileCommits(platform::EventLoop& loop, Failed failed, Settled settled)
    : loop_(loop), failed_(std::move(failed)), settled_(std::move(settled)), shared_(std::make_shared<Shared>()) {}

FileCommits::~FileCommits() {
  shared_->alive = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  // The threads leave only once the queue is empty: every file handed over lands.
  for (std::thread& thread : threads_) thread.join();
}

void FileCommits::Add(std::shared_ptr<platform::PartFile> part, std::int64_t date, std::uint32_t attributes,
                      bool replace, std::string name) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return pending_ < MostPending; });
  ++pending_;
  ++names_[name];
  ++shared_->outstanding;
  queue_.push_back({std::move(part), date, attributes, replace, std::move(name)});
  if (idleThreads_ == 0 && threads_.size() < MostThreads) {
    try {
      threads_.emplace_back([this] {
        core::GiveWayToTheLoop();
        Main();
      });
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        // No thread to be had: the commit runs here, as the only way to get on.
        Commit commit = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        Place(commit);
        return;
      }
    }
  }
  work_.notify_one();
}

void FileCommits::WaitFor(const std::string& name) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return names_.find(name) == names_.end(); });
}

void FileCommits::WaitAll() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

void FileCommits::Main() {
  for (;;) {
    Commit commit;
    {
      std::unique_lock lock(mutex_);
      ++idleThreads_;
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idleThreads_;
      if (queue_.empty()) return;  // stopping, and nothing left to place
      commit = std::move(queue_.front());
      queue_.pop_front();
    }
    Place(commit);
  }
}

void FileCommits::Place(Commit& commit) {
  const bool placed = commit.part->Commit(commit.date, commit.attributes, commit.replace);
  commit.part.reset();
  bool report = !placed;
  {
    std::lock_guard lock(mutex_);
    --pending_;
    if (auto found = names_.find(commit.name); found != names_.end() && --found->second == 0) names_.erase(found);
    // The last one reports, so that the loop learns when all are done. Those that need no
    // report are counted off here, under the lock, before the last one is counted.
    if (pending_ == 0) report = true;
    if (!report) --shared_->outstanding;
  }
  done_.notify_all();
  if (!report) return;
  loop_.Post([this, shared = shared_, placed, name = std::move(commit.name)] {
    const bool settled = --shared->outstanding == 0;
    if (!shared->alive) return;
    if (!placed) failed_(name, NotPlaced);
    if (settled) settled_();
  });
}

}  // namespace tandrel::files
