// Threads that work beside the loop (disk pieces, clipboard reads and conversions) give way
// to it: on a machine with few cores the loop, which forwards and injects input, runs first
// whenever both want the processor.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tandrel::core {

// Lowers the calling thread's scheduling priority; call it first thing on the thread.
inline void GiveWayToTheLoop() {
#if defined(__linux__)
  constexpr int BackgroundNice = 10;
  // On Linux a thread's nice value is its own: the loop's thread keeps its priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BackgroundNice);
#endif
}

// Starts `thread` on `main`, giving way to the loop, unless it runs already. False when the
// system has no thread to give: the caller then does the work itself, as the only way on.
template <typename Main>
bool StartGivingWay(std::thread& thread, Main main) {
  if (thread.joinable()) return true;
  try {
    thread = std::thread([main = std::move(main)]() mutable {
      GiveWayToTheLoop();
      main();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tandrel::core
