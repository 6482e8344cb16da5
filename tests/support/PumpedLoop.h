// An event loop for tests of the platform's own pieces: the work posted to it runs when the
// test pumps it, on the test's thread; it has no timers and watches no socket.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Platform.h"

namespace tandrel::testing {

class PumpedLoop final : public platform::EventLoop {
 public:
  std::unique_ptr<platform::Timer> CreateTimer(int, bool, std::function<void()>) override { return nullptr; }
  std::unique_ptr<platform::SocketWatch> WatchSocket(int, std::function<void()>) override { return nullptr; }
  std::uint64_t TickCount() override { return 0; }
  void Sleep(std::uint32_t) override {}
  void ProcessMessages() override {}
  bool ModalOpen() const override { return false; }
  void Terminate() override {}
  void Post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(work));
    }
    arrived_.notify_all();
  }
  // Runs posted work until `done` holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                                 [this] { return !posted_.empty(); })) {
          if (std::chrono::steady_clock::now() >= end) return done();
          continue;
        }
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace tandrel::testing
