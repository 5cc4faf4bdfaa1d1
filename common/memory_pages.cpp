/*
 * Gets page-aligned memory straight from mmap and passes huge-page advice to the kernel. The
 * PageArray constructor maps more than it needs, trims the mapping to a 2 MB boundary, then calls
 * AdviseHugePages on what is left. The destructor and move assignment unmap by the rounded byte
 * length, not by the element count.
 */
#include "common/memory_pages.h"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <limits>
#include <new>

namespace {

constexpr uintptr_t HUGE_PAGE_BYTES = uintptr_t{2} << 20;
constexpr uintptr_t SMALL_PAGE_BYTES = 4096;

// step must be a power of two, since the mask relies on it: 5000 with step 4096 gives 8192.
uintptr_t RoundUp(uintptr_t value, uintptr_t step) { return (value + step - 1) & ~(step - 1); }

}  // namespace

void AdviseHugePages(void* data, size_t bytes) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const uintptr_t end = (start + bytes) & ~(HUGE_PAGE_BYTES - 1);
  // With start at 1 MB and 4 MB of data, first is 2 MB and end 4 MB, so one huge page is marked.
  if (data == nullptr || end <= first) return;
  // A refusal leaves small pages, which only cost the faults.
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void ReleaseFreedHeapPages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

PageArray::PageArray(size_t count) {
  // mmap rejects a zero length, so an empty array stays null.
  if (count == 0) return;
  // The margin keeps the rounding and the extra room below from wrapping.
  if (count > (std::numeric_limits<size_t>::max() - 2 * HUGE_PAGE_BYTES) / sizeof(double))
    throw std::bad_alloc();
  const uintptr_t bytes = RoundUp(count * sizeof(double), SMALL_PAGE_BYTES);
  // An array that spans a huge page is mapped with room to start on a
  // boundary; the room is unmapped again, so no address space is held idle.
  const uintptr_t room = bytes >= HUGE_PAGE_BYTES ? HUGE_PAGE_BYTES : 0;
  void* mapped =
      mmap(nullptr, bytes + room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = room > 0 ? RoundUp(start, HUGE_PAGE_BYTES) : start;
  // For 4 MB mapped at 3 MB, the block spans 3 to 9 MB: 3 to 4 and 8 to 9 are unmapped.
  if (aligned > start) munmap(mapped, aligned - start);
  if (start + room > aligned)
    munmap(reinterpret_cast<void*>(aligned + bytes), start + room - aligned);
  data_ = reinterpret_cast<double*>(aligned);
  size_ = count;
  mapped_bytes_ = bytes;
  AdviseHugePages(data_, bytes);
}

PageArray::~PageArray() {
  if (data_ != nullptr) munmap(data_, mapped_bytes_);
}

PageArray& PageArray::operator=(PageArray&& other) noexcept {
  // Without this test a self-move would unmap the array's own pages.
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, mapped_bytes_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  }
  return *this;
}
