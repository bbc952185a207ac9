// Fixed-size record pools: see nodepool.h.
#include "util/nodepool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define NODEPOOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NODEPOOL_ASAN 1
#endif
#endif

#ifdef NODEPOOL_ASAN
#include <sanitizer/asan_interface.h>
#define NODEPOOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define NODEPOOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define NODEPOOL_POISON(p, n) ((void)(p), (void)(n))
#define NODEPOOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

#ifndef NODEPOOL_ASAN
constexpr size_t kChunk = 2 * 1024 * 1024;  // one huge page
constexpr size_t kHugeFrom = 4 * 1024 * 1024;

// Every pool takes its blocks from one source.  A huge page is resident
// whole once touched, so the first kHugeFrom bytes of blocks are plain
// mappings (touched a page at a time: a small cluster pays nothing extra);
// after that blocks are cut from 2 MB chunks that ask for huge pages, so at
// most one partly used huge page is resident at a time, whatever the
// number of pools.  Blocks given back are reused.
struct blockSource {
    std::mutex mu;
    std::vector<void*> freeBlocks;
    char* next = nullptr;  // the rest of the current chunk
    char* end = nullptr;
    size_t made = 0;
};

blockSource& source() {
    static blockSource* s = new blockSource;  // never destroyed, like the pools it feeds
    return *s;
}

void* mapPlain(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// A 2 MB chunk aligned to 2 MB (refused or unsupported advice only costs
// the faults).
void* mapChunk() {
    char* raw = static_cast<char*>(mapPlain(2 * kChunk));
    if (raw == nullptr)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kChunk - 1) & ~(uintptr_t{kChunk} - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    uintptr_t tail = start + 2 * kChunk - (aligned + kChunk);
    if (tail > 0)
        munmap(reinterpret_cast<void*>(aligned + kChunk), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(p, kChunk, MADV_HUGEPAGE);
#endif
    return p;
}
#endif

void* takeBlock() {
#ifdef NODEPOOL_ASAN
    // Heap blocks: the leak checker sees what the records point to.
    return aligned_alloc(alignof(std::max_align_t), nodePool::kBlock);
#else
    blockSource& s = source();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.freeBlocks.empty()) {
        void* p = s.freeBlocks.back();
        s.freeBlocks.pop_back();
        return p;
    }
    if (s.next == s.end && s.made >= kHugeFrom) {
        if (char* chunk = static_cast<char*>(mapChunk())) {
            s.next = chunk;
            s.end = chunk + kChunk;
        }
    }
    void* p;
    if (s.next != s.end) {
        p = s.next;
        s.next += nodePool::kBlock;
    } else {
        p = mapPlain(nodePool::kBlock);
    }
    if (p != nullptr)
        s.made += nodePool::kBlock;
    return p;
#endif
}

void giveBlock(void* p) {
#ifdef NODEPOOL_ASAN
    NODEPOOL_UNPOISON(p, nodePool::kBlock);
    free(p);
#else
    blockSource& s = source();
    std::lock_guard<std::mutex> lock(s.mu);
    try {
        s.freeBlocks.push_back(p);
    } catch (const std::bad_alloc&) {
        // Kept mapped and unused: a block lost, nothing else.
    }
#endif
}

}  // namespace

namespace {

// The free list is linked through each record's first word, so a record
// holds and is aligned for a pointer at least.
size_t roundedSize(size_t nodeSize, size_t align) {
    if (align < alignof(void*))
        align = alignof(void*);
    if (nodeSize < sizeof(void*))
        nodeSize = sizeof(void*);
    return (nodeSize + align - 1) & ~(align - 1);
}

}  // namespace

nodePool::nodePool(size_t nodeSize, size_t align) : size_(roundedSize(nodeSize, align)) {}

nodePool::~nodePool() {
    for (void* p : blocks_)
        giveBlock(p);
}

size_t nodePool::blockBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_.size() * kBlock;
}

bool nodePool::grow() {
    if (size_ > kBlock)
        return false;
    void* block = takeBlock();
    if (block == nullptr)
        return false;
    try {
        blocks_.push_back(block);
    } catch (const std::bad_alloc&) {
        giveBlock(block);
        return false;
    }
    NODEPOOL_POISON(block, kBlock);
    next_ = static_cast<char*>(block);
    end_ = next_ + kBlock;
    return true;
}

void* nodePool::take() noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_ != nullptr) {
        void* node = free_;
        NODEPOOL_UNPOISON(node, size_);
        free_ = *static_cast<void**>(node);
        return node;
    }
    if (static_cast<size_t>(end_ - next_) < size_ && !grow())
        return nullptr;
    void* node = next_;
    next_ += size_;
    NODEPOOL_UNPOISON(node, size_);
    return node;
}

void nodePool::give(void* node) noexcept {
    if (node == nullptr)
        return;
    std::lock_guard<std::mutex> lock(mu_);
    *static_cast<void**>(node) = free_;
    free_ = node;
    NODEPOOL_POISON(node, size_);
}
