// Page-level memory: huge pages for large arrays that are about to be
// written whole, and freed heap pages handed back to the system.
//
// A first touch of a 4 KB page costs a fault of some microseconds, and a run
// writes several arrays of the input's length on one thread before its
// stages spread out (the samples as they are read, the decimator's copy):
// a 2 MB page takes one fault instead of 512.
#pragma once

#include <cstddef>
#include <utility>

// Asks the kernel for huge pages under the whole 2 MB pages that lie inside
// [data, data + bytes), where it grants them (nothing happens otherwise, and
// for arrays below 2 MB). Only pages wholly inside the array are marked, so
// memory in use stays what the array's written pages take. For arrays that
// will be written whole; the contents are not changed.
void AdviseHugePages(void* data, size_t bytes);

// Hands the pages of freed heap blocks back to the system. The allocator
// otherwise keeps them resident in the arena of each thread that freed them,
// so a stage that peaks would start above what the stages before it still
// use. Takes a few milliseconds; a no-op where the allocator lacks such a call.
void ReleaseFreedHeapPages();

// An array of doubles in pages mapped for it alone, zero when made: the
// kernel hands out zeroed pages, so nothing writes the array before its user
// does, and its whole 2 MB pages (it starts on such a boundary when it spans
// one) are marked for huge pages, which fault once instead of 512 times and
// are unmapped as fast. For buffers of a megabyte or more that are made while
// many threads fault pages at once; memory in use is what the written pages
// take. Throws std::bad_alloc when the mapping fails. Movable, not copyable.
class PageArray {
 public:
  PageArray() = default;
  explicit PageArray(size_t count);
  ~PageArray();
  PageArray(PageArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}
  PageArray& operator=(PageArray&& other) noexcept;
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  double* data() { return data_; }
  const double* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  double* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_bytes_ = 0;  // from data_, a whole number of small pages
};
