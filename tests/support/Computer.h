// One computer for tests: an App on the fake platform, running on a thread of its own as
// if it were a separate machine, talking to the others over real ENet on loopback. Its
// loop sleeps in poll() until a socket is ready or work is posted to it, and moves the
// fake clock with real time, so its timers fire as in the program. Everything touching
// the App runs on that thread, through Run().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "app/App.h"
#include "platform/fake/FakePlatform.h"

namespace tandrel::testing {

// The options of a server listening at `port`, and of a client of it on loopback.
inline app::CommandLine ServerOptions(std::uint16_t port) {
  app::CommandLine options;
  options.server = true;
  options.port = port;
  return options;
}
inline app::CommandLine ClientOptions(std::uint16_t port) {
  app::CommandLine options;
  options.clientAddress = "127.0.0.1";
  options.port = port;
  return options;
}

class Computer {
 public:
  using Setup = std::function<void(platform::fake::FakePlatform&)>;

  // `folder` holds this computer's settings. `setup` runs on the computer's thread before
  // the App exists (system facts, dialog scripts).
  Computer(std::string folder, app::CommandLine options, Setup setup = {}) {
    thread_ = std::thread([this, folder, options, setup] { Main(folder, options, setup); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return app_ != nullptr; });
  }

  ~Computer() { Stop(); }

  // Ends the run: Exit's polite disconnection, then the end of the App.
  void Stop() {
    if (!thread_.joinable()) return;
    Run([this] {
      app_->ActionExitExecute();
      app_->FormDestroy();
      stopping_ = true;
    });
    thread_.join();
  }

  // Runs `work` on the computer's thread and returns its result.
  template <typename F>
  auto Run(F&& work) -> std::invoke_result_t<F> {
    using Result = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
    auto result = task->get_future();
    platform_->loop.Post([task] { (*task)(); });
    return result.get();
  }

  // Waits until `condition`, checked on the computer's thread, holds.
  bool WaitFor(const std::function<bool(app::App&)>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(8000),
               std::chrono::microseconds poll = std::chrono::microseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Run([&] { return condition(*app_); })) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(poll);
    }
  }

  bool WaitForLine(const std::string& line,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    return WaitFor([&](app::App& app) { return app.GetLog().Contains(line); }, limit);
  }

  // For use inside Run() only.
  app::App& App() { return *app_; }
  platform::fake::FakePlatform& Platform() { return *platform_; }

 private:
  void Main(const std::string& folder, const app::CommandLine& options, const Setup& setup) {
    platform_ = std::make_unique<platform::fake::FakePlatform>();
    platform_->system.settingsFolder = folder;
    platform_->system.networkAddresses = {"127.0.0.2"};  // loopback counts as local
    if (setup) setup(*platform_);
    // An address on the command line connects at start. A client without Auto Connect
    // connects when its test clicks, as a user who typed the address into the panel: so
    // the address is typed in once the program runs.
    app::CommandLine started = options;
    std::optional<std::string> typed;
    if (started.clientAddress && !started.autoConnect) typed = std::exchange(started.clientAddress, std::nullopt);
    auto app = std::make_unique<app::App>(*platform_, nullptr, started);
    app->Start();
    if (typed) app->GetConnection().EditServerIPEditingDone(*typed);
    {
      std::lock_guard lock(mutex_);
      app_ = std::move(app);
    }
    ready_.notify_all();
    auto last = std::chrono::steady_clock::now();
    while (!stopping_) {
      platform_->loop.PollSockets(5);  // posted work wakes it too
      const auto now = std::chrono::steady_clock::now();
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (elapsed.count() > 0) {
        last += elapsed;
        platform_->loop.Advance(static_cast<std::uint64_t>(elapsed.count()));
      }
    }
    app_.reset();
    platform_.reset();
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;  // on the computer's thread only
  std::unique_ptr<platform::fake::FakePlatform> platform_;
  std::unique_ptr<app::App> app_;
};

}  // namespace tandrel::testing
