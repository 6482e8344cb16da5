// Threads that work beside the loop (disk pieces, clipboard reads and conversions) give way
// to it: on a machine with few cores the loop, which forwards and injects input, runs first
// whenever both want the processor.
#pragma once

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

}  // namespace tandrel::core
