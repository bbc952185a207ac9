// Handing free heap pages back to the system: see heap.h.
#include "platform/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "platform/testhooks.h"

namespace {

// The resident size just after the pages were last given back; 0 before.
size_t markBytes = 0;
// The bytes of the blocks mapped outside the allocator.
size_t mappedBytes = 0;

size_t wholePages(size_t bytes) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    return (bytes + p - 1) / p * p;
}

// The resident bytes that the allocator's heap accounts for.
size_t heapOwnBytes() {
    const size_t now = heapResidentBytes();
    if (now == 0)
        return 0;
    return now > mappedBytes ? now - mappedBytes : 1;
}

}  // namespace

size_t heapResidentBytes() {
    FILE* f = fopen("/proc/self/statm", "re");
    if (f == nullptr)
        return 0;
    unsigned long size = 0, resident = 0;
    const bool ok = fscanf(f, "%lu %lu", &size, &resident) == 2;
    fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    return ok && page > 0 ? resident * static_cast<size_t>(page) : 0;
}

void* heapMapBlock(size_t bytes) {
    const size_t size = wholePages(bytes);
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED)
        return nullptr;
    mappedBytes += size;
    return block;
}

void heapUnmapBlock(void* block, size_t bytes) {
    if (block == nullptr)
        return;
    const size_t size = wholePages(bytes);
    munmap(block, size);
    mappedBytes -= size;
}

size_t heapMappedBytes() {
    return mappedBytes;
}

void heapGiveBack() {
    malloc_trim(0);
    markBytes = heapOwnBytes();
}

bool heapGiveBackIfGrown(size_t slack) {
    const size_t now = heapOwnBytes();
    if (now == 0)
        return false;
    if (markBytes == 0 || now < markBytes) {
        markBytes = now;
        return false;
    }
    if (now - markBytes < slack)
        return false;
    heapGiveBack();
    return true;
}

void heapResetMark_() {
    markBytes = 0;
}
