// Large blocks of memory (file pieces, clipboard payloads, the messages that carry them)
// are taken and given back many times in a row. Fresh memory costs a page fault for every
// page on its first touch, which can cost more than the copy it is for; so large blocks
// are kept and reused while data flows, and the memory left over is given back once it
// stops.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tandrel::core {

// Call once at the start, before other threads run: blocks up to 32 MiB (every piece and
// message of a file transfer) come from the heap and are reused instead of being mapped
// afresh each time; up to 64 MiB of free memory stays at hand between pieces.
inline void KeepLargeBlocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

// Gives the free memory kept at hand back to the system; for a thread beside the loop,
// once a transfer has ended.
inline void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tandrel::core
