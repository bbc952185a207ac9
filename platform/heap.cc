// Handing free heap pages back to the system: see heap.h.
#include "platform/heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The resident size just after the pages were last given back; 0 before.
size_t markBytes = 0;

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

void heapGiveBack() {
    malloc_trim(0);
    markBytes = heapResidentBytes();
}

bool heapGiveBackIfGrown(size_t slack) {
    const size_t now = heapResidentBytes();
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
