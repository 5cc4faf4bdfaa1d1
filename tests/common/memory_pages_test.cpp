#include "common/memory_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
constexpr uintptr_t SMALL_PAGE = 4096;

struct Mapping {
  uintptr_t start, end;
  bool huge;  // marked for huge pages ("hg" among its VmFlags)
};

// The process's mappings with their huge-page marks, from /proc/self/smaps.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2) {
      mappings.push_back({static_cast<uintptr_t>(start), static_cast<uintptr_t>(end), false});
    } else if (line.rfind("VmFlags:", 0) == 0 && !mappings.empty()) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) mappings.back().huge = mappings.back().huge || flag == "hg";
    }
  }
  return mappings;
}

// Whether every byte of [start, end) lies in mappings marked (or all unmarked).
bool RangeMarked(const std::vector<Mapping>& mappings, uintptr_t start, uintptr_t end, bool huge) {
  for (uintptr_t at = start; at < end;) {
    const Mapping* found = nullptr;
    for (const Mapping& m : mappings)
      if (m.start <= at && at < m.end) found = &m;
    if (found == nullptr || found->huge != huge) return false;
    at = found->end;
  }
  return true;
}

TEST(AdviseHugePages, MarksOnlyTheWholeHugePagesInsideTheArray) {
  // A private region with four huge pages at an aligned base for the arrays
  // (eight mapped, so that the base can be aligned and a spare page follows).
  const size_t region_bytes = 8 * HUGE_PAGE;
  void* raw =
      mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  const uintptr_t base = (reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  {
    // The kernel may lack the mark altogether; then there is nothing to check.
    void* probe = reinterpret_cast<void*>(base + 5 * HUGE_PAGE);
    if (madvise(probe, HUGE_PAGE, MADV_HUGEPAGE) != 0) {
      munmap(raw, region_bytes);
      GTEST_SKIP() << "no transparent huge pages in this kernel";
    }
    madvise(probe, HUGE_PAGE, MADV_NOHUGEPAGE);
  }
  struct Case {
    uintptr_t offset, bytes;           // the array, from base
    uintptr_t marked_from, marked_to;  // the part that must be marked, from base
  };
  const Case cases[] = {
      // Starts a little past a boundary and ends a little short of one: the
      // two whole pages between, and not the partial ones at either end.
      {SMALL_PAGE + 16, 3 * HUGE_PAGE, HUGE_PAGE, 3 * HUGE_PAGE},
      // Exactly two pages from a boundary: both.
      {0, 2 * HUGE_PAGE, 0, 2 * HUGE_PAGE},
      // Under a page, or a page's length straddling a boundary: nothing.
      {16, HUGE_PAGE - 32, 0, 0},
      {HUGE_PAGE / 2, HUGE_PAGE, 0, 0},
  };
  for (const Case& c : cases) {
    madvise(reinterpret_cast<void*>(base), 4 * HUGE_PAGE, MADV_NOHUGEPAGE);
    unsigned char* array = reinterpret_cast<unsigned char*>(base + c.offset);
    for (uintptr_t i = 0; i < c.bytes; i += SMALL_PAGE) array[i] = static_cast<unsigned char>(i);
    AdviseHugePages(array, c.bytes);
    const std::vector<Mapping> mappings = ReadMappings();
    const std::string label = std::to_string(c.offset) + " + " + std::to_string(c.bytes);
    EXPECT_TRUE(RangeMarked(mappings, base, base + c.marked_from, false)) << label;
    EXPECT_TRUE(RangeMarked(mappings, base + c.marked_from, base + c.marked_to, true)) << label;
    EXPECT_TRUE(RangeMarked(mappings, base + c.marked_to, base + 4 * HUGE_PAGE, false)) << label;
    bool kept = true;
    for (uintptr_t i = 0; i < c.bytes; i += SMALL_PAGE)
      kept = kept && array[i] == static_cast<unsigned char>(i);
    EXPECT_TRUE(kept) << label;
  }
  AdviseHugePages(nullptr, 4 * HUGE_PAGE);  // nothing to mark
  munmap(raw, region_bytes);
}

}  // namespace
