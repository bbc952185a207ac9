// Turns of the senders.  What waits for the loop is kept per sender, each
// sender's in a bounded queue, and the senders are served in turn, one
// request each: always the sender that has had the least of the loop's
// time while it had work waiting (start-time fair queueing).  Each request
// is charged the time it took, so a sender of costly requests waits while
// the others are served, and a sender that sends more than its queue holds
// loses what overflows, counted.  A sender that comes with work starts at
// the loop's present turn: a sender that was idle has no credit saved, and
// one that owes keeps its debt until the loop has nothing waiting.
//
// A sender's record, its queue and its place in line are kept for reuse
// once it is forgotten: a master hears from thousands of hosts, each with
// one datagram at a time, and taking them from the heap anew for each
// datagram was a good share of its work per load update.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

template <typename T>
class fairTurns {
  public:
    // perSender: items one sender's queue holds; senders: senders known at
    // once; bytes: the bytes of every queue together.
    fairTurns(size_t perSender, size_t senders, size_t bytes)
        : perSender_(perSender), senderCap_(senders), byteCap_(bytes) {}

    // Queues an item of size bytes for the sender; false (and counted) when
    // the sender's queue, the table of senders or the bytes are full.
    bool push(const std::string& key, T&& item, size_t size) {
        if (queuedBytes_ + size > byteCap_) {
            dropped_++;
            return false;
        }
        auto it = senders_.find(key);
        const bool fresh = it == senders_.end();
        if (fresh) {
            if (senders_.size() >= senderCap_)
                forgetIdle();
            if (senders_.size() >= senderCap_) {
                dropped_++;
                return false;
            }
            if (!spareSenders_.empty()) {
                auto node = std::move(spareSenders_.back());
                spareSenders_.pop_back();
                node.key() = key;
                node.mapped().tag = 0;
                node.mapped().dropped = 0;
                node.mapped().waiting = false;
                it = senders_.insert(std::move(node)).position;
            } else {
                it = senders_.emplace(key, Sender{}).first;
            }
            it->second.key = &it->first;
            it->second.tag = present_;
        }
        Sender& s = it->second;
        if (s.items.size() >= perSender_) {
            s.dropped++;
            dropped_++;
            return false;
        }
        if (s.items.empty() && !fresh)
            emptySenders_--;
        s.items.push(std::move(item), size);
        queuedBytes_ += size;
        queued_++;
        if (!s.waiting) {
            if (s.tag < present_)
                s.tag = present_;
            enter(s);
        }
        return true;
    }

    // True when items more, each from a sender not yet known, and bytes
    // more fit in the table and the byte bound.  Idle senders are
    // forgotten first when they would not: a reader that asks this once
    // per batch, and reads only when it holds, leaves what does not fit
    // waiting where it came from instead of dropping it, and no push of
    // the batch then scans the table.
    bool roomFor(size_t items, size_t bytes) {
        const auto fits = [&] {
            return senders_.size() + items <= senderCap_ && queuedBytes_ + bytes <= byteCap_;
        };
        if (fits())
            return true;
        forgetIdle();
        return fits();
    }

    // The next item in turn into *item, and its sender into *key (may be
    // null); false when nothing waits.  The sender is charged by charge().
    bool pop(T* item, std::string* key = nullptr) {
        if (order_.empty())
            return false;
        Sender& s = *order_.begin()->second;
        keep(spareOrder_, order_.extract(order_.begin()));
        s.waiting = false;
        present_ = s.tag;
        *item = std::move(s.items.front().first);
        queuedBytes_ -= s.items.front().second;
        queued_--;
        s.items.pop_front();
        if (s.items.empty())
            emptySenders_++;
        if (key != nullptr)
            *key = *s.key;
        current_ = &s;
        return true;
    }

    // Charges the sender of the item last popped us microseconds (at
    // least kLeastUs: every request takes its turn) and puts it back in
    // line when it has more waiting.
    void charge(int64_t us) {
        Sender* s = current_;
        current_ = nullptr;
        if (s == nullptr)
            return;
        s->tag += static_cast<uint64_t>(us > kLeastUs ? us : kLeastUs);
        if (!s->items.empty())
            enter(*s);
        else if (queued_ == 0)
            // Nothing waits: no one is kept from anything by what was owed.
            forgetIdle();
    }

    size_t queued() const { return queued_; }
    size_t queuedBytes() const { return queuedBytes_; }
    size_t senders() const { return senders_.size(); }
    // Items dropped since the start, and those of one sender since it was
    // last idle with nothing owed.
    uint64_t dropped() const { return dropped_; }
    uint64_t droppedOf(const std::string& key) const {
        auto it = senders_.find(key);
        return it == senders_.end() ? 0 : it->second.dropped;
    }
    // Tests only: forget everything.
    void clear() {
        order_.clear();
        senders_.clear();
        spareSenders_.clear();
        spareOrder_.clear();
        current_ = nullptr;
        queued_ = queuedBytes_ = 0;
        emptySenders_ = 0;
        dropped_ = 0;
        present_ = 0;
        seq_ = 0;
    }

    static constexpr int64_t kLeastUs = 2;

  private:
    // A sender's queue: a ring that grows by doubling up to what the
    // sender may queue, and keeps its slots when emptied.
    class Ring {
      public:
        size_t size() const { return count_; }
        size_t capacity() const { return slots_.size(); }
        bool empty() const { return count_ == 0; }
        std::pair<T, size_t>& front() { return slots_[head_]; }
        void push(T&& item, size_t size) {
            if (count_ == slots_.size()) {
                std::vector<std::pair<T, size_t>> grown(slots_.empty() ? 2 : 2 * slots_.size());
                for (size_t i = 0; i < count_; i++)
                    grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
                slots_ = std::move(grown);
                head_ = 0;
            }
            auto& slot = slots_[(head_ + count_) % slots_.size()];
            slot.first = std::move(item);
            slot.second = size;
            count_++;
        }
        void pop_front() {
            head_ = (head_ + 1) % slots_.size();
            count_--;
        }

      private:
        std::vector<std::pair<T, size_t>> slots_;
        size_t head_ = 0, count_ = 0;
    };

    struct Sender {
        const std::string* key = nullptr;
        Ring items;
        uint64_t tag = 0;  // the service it has had, in the loop's microseconds
        uint64_t dropped = 0;
        bool waiting = false;  // in order_
    };

    void enter(Sender& s) {
        const std::pair<uint64_t, uint64_t> place(s.tag, seq_++);
        if (!spareOrder_.empty()) {
            auto node = std::move(spareOrder_.back());
            spareOrder_.pop_back();
            node.key() = place;
            node.mapped() = &s;
            order_.insert(std::move(node));
        } else {
            order_.emplace(place, &s);
        }
        s.waiting = true;
    }

    // Records kept for reuse: as many as a burst of senders needs, no more.
    static constexpr size_t kSpare = 256;
    static constexpr size_t kSpareQueue = 4;
    template <typename Node>
    static void keep(std::vector<Node>& spare, Node&& node) {
        if (spare.size() < kSpare)
            spare.push_back(std::move(node));
    }

    // Senders with nothing queued and nothing owed are forgotten.  A table
    // full of senders that all have work waiting is not walked: a reader
    // asks once per batch, and with thousands of senders queued the walk
    // would cost more than serving them.
    void forgetIdle() {
        if (emptySenders_ == 0)
            return;
        for (auto it = senders_.begin(); it != senders_.end();) {
            const Sender& s = it->second;
            if (&s != current_ && s.items.empty() && (queued_ == 0 || s.tag <= present_)) {
                auto next = std::next(it);
                auto node = senders_.extract(it);
                emptySenders_--;
                // A flood's long queue is not kept for a sender of one.
                if (node.mapped().items.capacity() > kSpareQueue)
                    node.mapped().items = Ring();
                keep(spareSenders_, std::move(node));
                it = next;
            } else
                ++it;
        }
    }

    size_t perSender_, senderCap_, byteCap_;
    using senderMap = std::unordered_map<std::string, Sender>;
    using orderMap = std::map<std::pair<uint64_t, uint64_t>, Sender*>;
    senderMap senders_;
    orderMap order_;
    std::vector<typename senderMap::node_type> spareSenders_;
    std::vector<typename orderMap::node_type> spareOrder_;
    Sender* current_ = nullptr;
    size_t queued_ = 0, queuedBytes_ = 0;
    size_t emptySenders_ = 0;  // senders known with nothing queued
    uint64_t dropped_ = 0;
    uint64_t present_ = 0;  // the tag of the sender served last
    uint64_t seq_ = 0;
};
