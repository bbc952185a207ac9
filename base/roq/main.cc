// The roq daemon's C entry point: everything happens in programEntry, which
// chooses between the console program and the service ("-S") and runs the
// start sequence (roqMain) as either.
#include <malloc.h>

#include "base/roq/core/service.h"
#include "base/roq/core/startup.h"

int main(int argc, char** argv) {
    // Requests build their replies in blocks of their own (a full load query
    // of 1,000 hosts some 250 kB).  With the allocator's defaults every such
    // free gave the top of the heap back to the kernel and the next request
    // faulted it in again, which cost more than the request itself: the heap
    // keeps what it has grown to, and blocks of that size come from it.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    return programEntry(argc, argv, roqMain);
}
