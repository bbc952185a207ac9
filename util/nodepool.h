// Fixed-size storage for records made by the ten thousand: the element
// and line nodes of the configuration mirror, the host records.
//
// A cluster of tens of thousands of hosts makes more than ten such records
// per host.  Taken one by one from malloc, each pays a chunk header, and
// the heap grows a 4 kB page at a time, each page costing a fault on first
// touch: on a large configuration read that was most of the CPU.  A pool
// hands out records of one size from 256 kB blocks; past the first few
// megabytes the blocks are cut from 2 MB chunks that ask the kernel for
// huge pages, so a large cluster costs one fault per 2 MB.  Freed records
// are kept for reuse and a pool's blocks stay with it for its life (the
// process's pools are never destroyed; the tables are rebuilt on every
// reconfiguration, so the blocks are used again).
//
// Under AddressSanitizer the blocks come from the heap (so the leak checker
// sees what the records point to) and free records are poisoned.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

class nodePool {
  public:
    // Records are cut from blocks of this size (records larger than a
    // block cannot be had).
    static constexpr size_t kBlock = 256 * 1024;

    // Records are nodeSize rounded up to align (a power of two), which is
    // also the alignment each record gets: a pool of one type asks for that
    // type's own, so records of, say, 88 bytes are not padded to 96.
    explicit nodePool(size_t nodeSize, size_t align = alignof(std::max_align_t));
    // Gives the blocks back for other pools: every record must have been
    // given back.
    ~nodePool();
    nodePool(const nodePool&) = delete;
    nodePool& operator=(const nodePool&) = delete;

    // A record of the pool's size (not zeroed), null without memory.
    void* take() noexcept;
    void give(void* node) noexcept;

    size_t nodeSize() const { return size_; }
    // Bytes of blocks taken so far (for tests and figures).
    size_t blockBytes() const;

  private:
    bool grow();

    mutable std::mutex mu_;
    size_t size_;
    void* free_ = nullptr;  // singly linked through the first word of each node
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::vector<void*> blocks_;
};

// An allocator for node-based containers: single nodes from one pool per
// node type, anything else from the standard allocator.  Stateless, so lists
// using it splice and swap exactly as with the standard one.
template <class T>
struct nodeAllocator {
    using value_type = T;

    nodeAllocator() noexcept = default;
    template <class U>
    nodeAllocator(const nodeAllocator<U>&) noexcept {}

    static nodePool& pool() {
        // Never destroyed: lists held by other statics may be freed after
        // this one's destructor would have run.
        static nodePool* p = new nodePool(sizeof(T), alignof(T));
        return *p;
    }

    T* allocate(size_t n) {
        if (n != 1 || alignof(T) > alignof(std::max_align_t))
            return std::allocator<T>().allocate(n);
        void* node = pool().take();
        if (node == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(node);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n != 1 || alignof(T) > alignof(std::max_align_t))
            std::allocator<T>().deallocate(p, n);
        else
            pool().give(p);
    }

    template <class U>
    bool operator==(const nodeAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const nodeAllocator<U>&) const noexcept {
        return false;
    }
};

// Records made one at a time with new, ten thousand of them in a large
// cluster, take their storage from the pool of their type: the record
// derives from pooledRecord<itself>.  A derived record of another size
// goes to the standard allocator.
template <class T>
struct pooledRecord {
    static void* operator new(size_t n) {
        if (n != sizeof(T) || alignof(T) > alignof(std::max_align_t))
            return ::operator new(n);
        void* node = nodeAllocator<T>::pool().take();
        if (node == nullptr)
            throw std::bad_alloc();
        return node;
    }
    static void operator delete(void* p, size_t n) noexcept {
        if (p == nullptr)
            return;
        if (n != sizeof(T) || alignof(T) > alignof(std::max_align_t))
            ::operator delete(p);
        else
            nodeAllocator<T>::pool().give(p);
    }
};
