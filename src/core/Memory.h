// Large blocks of memory (file pieces and the messages that carry them) are taken and
// given back many times in a row while files flow. Fresh memory costs a page fault for
// every page on its first touch, which can cost more than the copy it is for; so large
// blocks are kept and reused while a transfer runs, and the memory left over is given
// back once it ends. Outside transfers the allocator keeps its own ways (and the program
// its small footprint).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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

// Takes the pages of a large block that is about to be written for the first time in one
// go, instead of a page fault at the first touch of each page (about half the time on a
// machine where faults are dear). Whole pages inside the block only; small blocks and a
// system that cannot do it are left as they are.
inline void TakePagesForWriting(void* data, std::size_t size) {
#if defined(__linux__)
#if defined(MADV_POPULATE_WRITE)
  constexpr int PopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int PopulateWrite = 23;  // since Linux 5.14; older kernels refuse it, harmlessly
#endif
  constexpr std::size_t Worthwhile = 256u << 10;
  if (data == nullptr || size < Worthwhile) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, PopulateWrite);
#else
  (void)data;
  (void)size;
#endif
}

// An empty container with room for `size` elements whose pages are taken already: for a
// large block that is about to be filled.
template <typename Container>
Container ReservedForWriting(std::size_t size) {
  Container block;
  block.reserve(size);
  TakePagesForWriting(block.data(), size * sizeof(typename Container::value_type));
  return block;
}

}  // namespace tandrel::core
