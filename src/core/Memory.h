// Large blocks of memory (file pieces and the messages that carry them) are taken and
// given back many times in a row while files flow. Fresh memory costs a page fault for
// every page on its first touch, which can cost more than the copy it is for; so large
// blocks are kept and reused while a transfer runs, and the memory left over is given
// back once it ends. Outside transfers the allocator keeps its own ways (and the program
// its small footprint).
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tandrel::core {

// From here on, blocks up to 32 MiB (every piece and message of a file transfer) come
// from the heap and are reused instead of being mapped afresh each time; up to 64 MiB of
// free memory stays at hand between pieces.
inline void KeepLargeBlocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

// Back to the allocator's usual limits (large blocks mapped, little free memory kept).
inline void KeepNoLargeBlocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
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
