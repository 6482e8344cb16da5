// The settings file's writing thread.
#include "app/SettingsSaver.h"

#include <utility>

#include "core/BackgroundThread.h"

namespace tandrel::app {

SettingsSaver::SettingsSaver(platform::EventLoop& loop)
    : loop_(loop), results_(std::make_shared<Results>()) {}

SettingsSaver::~SettingsSaver() {
  WaitUntilWritten();
  results_->alive = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SettingsSaver::Submit(Write write, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.clear();  // a save not yet begun: this one holds all it held
    queue_.push_back(Save{std::move(write), std::move(done)});
  }
  if (!core::StartGivingWay(thread_, [this] { Main(); })) {
    // No thread to be had: the save is made here, as the only way to keep it.
    Save save;
    {
      std::lock_guard lock(mutex_);
      save = std::move(queue_.front());
      queue_.pop_front();
    }
    Finish(std::move(save.done), save.write());
    return;
  }
  wake_.notify_all();
}

void SettingsSaver::Main() {
  for (;;) {
    Save save;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, with nothing left to write
      save = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    const bool saved = save.write();
    Finish(std::move(save.done), saved);
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    idle_.notify_all();
  }
}

void SettingsSaver::Finish(Done done, bool saved) {
  {
    std::lock_guard lock(results_->mutex);
    results_->finished.emplace_back(std::move(done), saved);
  }
  // The loop outlives the saver, so posting is safe; whether the saver is still there to
  // take the result is decided on the loop's thread.
  loop_.Post([results = results_] {
    if (results->alive) HandBack(*results);
  });
}

void SettingsSaver::HandBack(Results& results) {
  for (;;) {
    std::pair<Done, bool> result;
    {
      std::lock_guard lock(results.mutex);
      if (results.finished.empty()) return;
      result = std::move(results.finished.front());
      results.finished.pop_front();
    }
    if (result.first) result.first(result.second);
  }
}

void SettingsSaver::WaitUntilWritten() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
  }
  HandBack(*results_);
}

}  // namespace tandrel::app
