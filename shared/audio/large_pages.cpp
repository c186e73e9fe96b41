/*
 * Advises the kernel only about the whole 2 MiB pages that lie inside a buffer.
 */
#include "shared/audio/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zent {

void preferLargePages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLarge = uintptr_t{1} << 21;
  if (bytes < 2 * kLarge) return;
  // Rounds begin up and end down: 5 MiB starting at address 3 MiB advises 4 to 8 MiB.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLarge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace zent
