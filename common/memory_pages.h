// Page-level memory: huge pages for large arrays that are about to be
// written whole, and freed heap pages handed back to the system.
//
// A first touch of a 4 KB page costs a fault of some microseconds, and a run
// writes several arrays of the input's length on one thread before its
// stages spread out (the samples as they are read, the decimator's copy):
// a 2 MB page takes one fault instead of 512.
#pragma once

#include <cstddef>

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
