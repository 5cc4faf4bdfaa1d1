// Faulting in the pages of fresh arrays on several threads.
//
// A large array fresh from the allocator has no pages yet: the serial pass
// that first writes it also waits for the kernel to find and zero each page,
// which for a long signal is a good part of that pass. Touching the pages
// beforehand on every worker moves that wait off the serial path.
#pragma once

#include <cstddef>

// Writes one byte into every 4 KiB page of data[0, bytes) on up to
// ResolveThreadCount(threads) threads, so that each page is resident. The
// bytes written are zero; the caller overwrites the array afterwards. With one
// thread it does nothing: the serial pass faults the pages in as it goes.
void TouchPages(void* data, size_t bytes, int threads);
