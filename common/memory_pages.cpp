#include "common/memory_pages.h"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

namespace {

constexpr uintptr_t HUGE_PAGE_BYTES = uintptr_t{2} << 20;

}  // namespace

void AdviseHugePages(void* data, size_t bytes) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const uintptr_t end = (start + bytes) & ~(HUGE_PAGE_BYTES - 1);
  if (data == nullptr || end <= first) return;
  // A refusal leaves small pages, which only cost the faults.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void ReleaseFreedHeapPages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
