// Pools of fixed-size records that grow in blocks.  The turns queue a
// datagram for each of thousands of hosts at a time: a heap block for each
// one, and for its sender and its place in line, was nearly half of what a
// master did for a first contact, and handing those blocks back afterwards
// took a trim of the whole heap.  A pool takes its records from blocks
// mapped outside the allocator and names them by number; a record given
// back is taken again before a new one is made, and once every record is
// back, whole blocks go back to the system with nothing else to walk.
//
// A record keeps what it last held while it is free (a string keeps its
// capacity): its taker overwrites what it uses.  Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/heap.h"

template <typename Rec>
class blockPool {
  public:
    // perBlock: records in one block (a power of two).
    explicit blockPool(uint32_t perBlock) : shift_(log2(perBlock)), mask_(perBlock - 1) {}
    ~blockPool() { shrink(0); }
    blockPool(const blockPool&) = delete;
    blockPool& operator=(const blockPool&) = delete;

    static constexpr uint32_t kNone = UINT32_MAX;

    // A free record's number; kNone when no block could be mapped.
    uint32_t take() {
        uint32_t n;
        if (!free_.empty()) {
            n = free_.back();
            free_.pop_back();
        } else {
            if (next_ == blocks_.size() << shift_ && !grow())
                return kNone;
            n = next_++;
        }
        inUse_++;
        return n;
    }
    // Gives record n back.  Once every record is back, the pool starts
    // again from its first block.
    void give(uint32_t n) {
        if (--inUse_ == 0) {
            free_.clear();
            next_ = 0;
        } else {
            free_.push_back(n);
        }
    }
    Rec& operator[](uint32_t n) { return blocks_[n >> shift_].recs[n & mask_]; }
    const Rec& operator[](uint32_t n) const { return blocks_[n >> shift_].recs[n & mask_]; }

    size_t inUse() const { return inUse_; }
    size_t blocks() const { return blocks_.size(); }
    size_t bytes() const { return blocks_.size() * blockBytes(); }

    // With no record in use, the blocks past the first keep go back to the
    // system; in use, nothing happens.
    void shrink(size_t keep) {
        if (inUse_ != 0)
            return;
        while (blocks_.size() > keep)
            blocks_.pop_back();
        if (keep == 0)
            free_ = std::vector<uint32_t>();
        else
            free_.shrink_to_fit();
    }

  private:
    static uint32_t log2(uint32_t n) {
        uint32_t s = 0;
        while ((1u << s) < n)
            s++;
        return s;
    }
    size_t blockBytes() const { return sizeof(Rec) << shift_; }

    // A mapped block of records, constructed when mapped and destroyed
    // before it is unmapped.
    struct Block {
        Block(Rec* r, size_t n, size_t b) : recs(r), count(n), bytes(b) {}
        Block(Block&& o) noexcept : recs(o.recs), count(o.count), bytes(o.bytes) {
            o.recs = nullptr;
        }
        Block& operator=(Block&&) = delete;
        ~Block() {
            if (recs != nullptr) {
                std::destroy_n(recs, count);
                heapUnmapBlock(recs, bytes);
            }
        }
        Rec* recs;
        size_t count, bytes;
    };

    bool grow() {
        if ((blocks_.size() + 1) << shift_ > kNone)
            return false;
        void* raw = heapMapBlock(blockBytes());
        if (raw == nullptr)
            return false;
        Rec* recs = static_cast<Rec*>(raw);
        std::uninitialized_default_construct_n(recs, size_t{1} << shift_);
        blocks_.emplace_back(recs, size_t{1} << shift_, blockBytes());
        return true;
    }

    uint32_t shift_, mask_;
    std::vector<Block> blocks_;
    std::vector<uint32_t> free_;  // records given back while others are in use
    uint32_t next_ = 0;           // the first record never taken since the pool was last empty
    size_t inUse_ = 0;
};
