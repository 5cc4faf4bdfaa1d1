#include "common/parallel_fill.h"

#include <cstdint>

#include "common/parallel.h"

namespace {

constexpr size_t PAGE_BYTES = 4096;
// Pages a worker touches at a time: one 2 MiB huge page, which a single
// touch faults in whole where the array is backed by huge pages.
constexpr int64_t PAGES_PER_RANGE = 512;

}  // namespace

void TouchPages(void* data, size_t bytes, int threads) {
  if (bytes == 0 || ResolveThreadCount(threads) == 1) return;
  volatile char* base = static_cast<char*>(data);
  const int64_t pages = static_cast<int64_t>((bytes + PAGE_BYTES - 1) / PAGE_BYTES);
  ParallelFor(pages, threads, PAGES_PER_RANGE, [&](int64_t begin, int64_t end, int) {
    for (int64_t page = begin; page < end; ++page) base[static_cast<size_t>(page) * PAGE_BYTES] = 0;
  });
}
