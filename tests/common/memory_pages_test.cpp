#include "common/memory_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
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

// Whether this kernel marks memory for huge pages at all.
bool KernelMarksHugePages() {
  void* probe =
      mmap(nullptr, HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool marks = madvise(probe, HUGE_PAGE, MADV_HUGEPAGE) == 0;
  munmap(probe, HUGE_PAGE);
  return marks;
}

TEST(PageArray, IsZeroWritableAndMappedForItselfAlone) {
  struct Case {
    size_t count;
    bool aligned;  // starts on a huge page boundary
  };
  const Case cases[] = {
      {1, false},                                  // a single small page
      {SMALL_PAGE / sizeof(double) + 1, false},    // just past one small page
      {HUGE_PAGE / sizeof(double) - 1, false},     // just short of a huge page
      {HUGE_PAGE / sizeof(double), true},          // exactly one
      {5 * HUGE_PAGE / sizeof(double) / 2, true},  // two and a half
  };
  for (const Case& c : cases) {
    PageArray array(c.count);
    const std::string label = std::to_string(c.count);
    ASSERT_NE(array.data(), nullptr) << label;
    EXPECT_EQ(array.size(), c.count) << label;
    const uintptr_t start = reinterpret_cast<uintptr_t>(array.data());
    if (c.aligned) {
      EXPECT_EQ(start % HUGE_PAGE, 0u) << label;
    }
    const size_t step = SMALL_PAGE / sizeof(double);
    bool zero = true;
    for (size_t i = 0; i < c.count; i += step) zero = zero && array.data()[i] == 0.0;
    zero = zero && array.data()[c.count - 1] == 0.0;
    EXPECT_TRUE(zero) << label;
    for (size_t i = 0; i < c.count; i += step) array.data()[i] = static_cast<double>(i);
    array.data()[c.count - 1] = -1.0;
    // Its whole huge pages are marked; an array under one has none.
    const uintptr_t whole_start = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t whole_end = (start + c.count * sizeof(double)) & ~(HUGE_PAGE - 1);
    if (KernelMarksHugePages() && whole_end > whole_start) {
      EXPECT_TRUE(RangeMarked(ReadMappings(), whole_start, whole_end, true)) << label;
    }
  }
}

TEST(PageArray, MovesHandOverTheMappingAndFreeIt) {
  const size_t count = HUGE_PAGE / sizeof(double);
  PageArray first(count);
  first.data()[7] = 3.5;
  const double* held = first.data();
  PageArray second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(second.data(), held);
  EXPECT_EQ(second.data()[7], 3.5);
  // Assigning over a live array unmaps what it held.
  const uintptr_t replaced = reinterpret_cast<uintptr_t>(second.data());
  second = PageArray(1);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_NE(reinterpret_cast<uintptr_t>(second.data()), replaced);
  bool still_mapped = false;
  for (const Mapping& m : ReadMappings())
    still_mapped = still_mapped || (m.start <= replaced && replaced < m.end);
  EXPECT_FALSE(still_mapped);
  PageArray none(0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.data(), nullptr);
}

}  // namespace
