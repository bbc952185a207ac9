// Giving the allocator's free memory back to the system.
//
// The daemon keeps the top of its heap (see main.cc: a full load reply
// would otherwise fault its pages in on every request), so what a large
// transient frees stays resident: the configuration read's tables, a large
// reply.  A master of ten thousand hosts carried some 8 MB of such free
// pages.  These calls hand whole free pages back: once after the
// configuration read, and from the periodic pass when the process has grown
// by a good deal since they last did, so a steady load that reuses its
// blocks never pays for it.  Bursts that come and go (thousands of new
// senders at a master) take blocks mapped apart instead, which their owner
// hands back whole, without a walk of the heap.
#pragma once

#include <cstddef>

// Growth of the resident size after which the daemon gives the free pages
// back.
constexpr size_t kHeapGrowthToGiveBack = 2u << 20;

// Every whole free page of the heap goes back to the system.
void heapGiveBack();

// When the resident size has grown by slack bytes or more since the free
// pages were last given back (or since the first call), gives them back
// and returns true.  Growth that is live memory is given back as nothing
// and only moves the mark.  Main thread only.
bool heapGiveBackIfGrown(size_t slack);

// Blocks mapped outside the allocator, for pools whose bursts must go back
// to the system whole when their owner is done with them, without a trim
// of the heap: bytes (rounded up to whole pages, filled with zeros and
// resident at once), or null when the system has none.  Their bytes are not
// growth of the heap for heapGiveBackIfGrown.  Main thread only.
void* heapMapBlock(size_t bytes);
void heapUnmapBlock(void* block, size_t bytes);

// The process's resident bytes (0 when unknown).
size_t heapResidentBytes();
// Tests only: forget the mark.
void heapResetMark_();
