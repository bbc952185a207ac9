// Turns of the senders.  What waits for the loop is kept per sender, each
// sender's in a bounded queue, and the senders are served in turn, one
// request each: always the sender that has had the least of the loop's
// time while it had work waiting (start-time fair queueing).  Each request
// is charged the time it took, so a sender of costly requests waits while
// the others are served, and a sender that sends more than its queue holds
// loses what overflows, counted.  A sender that comes with work starts at
// the loop's present turn: a sender that was idle has no credit saved.
// One that owes keeps its debt while others wait, and, where the reader
// asks for it, a debt of a costly request (kKeptDebtUs or more) also past a
// moment with nothing waiting, until the loop's time with nothing of the
// turns' to serve has paid it (rest; payByRest counts that time from when
// the reader last had the turns serve): a sender of costly requests one at
// a time, each served while nothing else waited, would otherwise come back
// each time as fresh as a sender that asks for next to nothing.
//
// Senders' records and queued items come from pools that grow in blocks
// (blockpool.h), and the line is a heap in one array: a master hears from
// thousands of hosts at once after a start, each with a datagram or two,
// and taking a heap block for each item, sender and place in line was most
// of what queueing them cost.  What a burst made stays until trim() is
// asked with nothing waiting.
//
// Main thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/roq/core/blockpool.h"

template <typename T>
class fairTurns {
  public:
    // perSender: items one sender's queue holds; senders: senders known at
    // once; bytes: the bytes of every queue together.  keepCostlyDebts:
    // costly debts outlive a moment with nothing waiting, for a reader
    // that tells the turns of its rest (rest); otherwise every debt goes
    // once nothing waits.
    fairTurns(size_t perSender, size_t senders, size_t bytes, bool keepCostlyDebts = false)
        : perSender_(perSender),
          senderCap_(senders),
          byteCap_(bytes),
          keepCostlyDebts_(keepCostlyDebts) {}

    // Queues an item of size bytes for the sender; false (and counted) when
    // the sender's queue, the table of senders or the bytes are full.
    // owed: what a sender new to the turns has had already, past the
    // present turn (a batch served outside them, batchturns.h).
    bool push(std::string_view key, T&& item, size_t size, uint64_t owed = 0) {
        if (queuedBytes_ + size > byteCap_) {
            dropped_++;
            return false;
        }
        const size_t h = hashOf(key);
        uint32_t at = find(key, h);
        const bool fresh = at == kNone;
        if (fresh) {
            if (live_.size() >= senderCap_)
                forgetIdle(true);
            if (live_.size() >= senderCap_ || (at = admit(key, h)) == kNone) {
                dropped_++;
                return false;
            }
            senders_[at].tag += owed;
        }
        Sender& s = senders_[at];
        if (s.count >= perSender_) {
            s.dropped++;
            dropped_++;
            return false;
        }
        const uint32_t i = items_.take();
        if (i == kNone) {
            // No memory for it: dropped like an overflow, and a sender made
            // for it alone is forgotten with the next idle ones.
            dropped_++;
            if (fresh) {
                emptySenders_++;
                noteIdle(s);
            }
            return false;
        }
        if (s.count == 0 && !fresh)
            emptySenders_--;
        Item& it = items_[i];
        it.value = std::move(item);
        it.size = size;
        it.next = kNone;
        if (s.tail == kNone)
            s.head = i;
        else
            items_[s.tail].next = i;
        s.tail = i;
        s.count++;
        queuedBytes_ += size;
        queued_++;
        if (!s.waiting) {
            if (s.tag < present_)
                s.tag = present_;
            enter(at);
        }
        return true;
    }

    // True, and the item counted as dropped, when the sender's queue is
    // full now: what it sends beyond its share goes before anything is
    // copied or decoded.  *dropped gets the sender's drops since it was
    // last idle, this one included (1: the one worth a line in the log).
    // limit: a smaller queue than the sender's own (0: its own), where the
    // reader must shed what a sender with a backlog sends.
    bool refuse(std::string_view key, uint64_t* dropped, size_t limit = 0) {
        const uint32_t at = find(key, hashOf(key));
        if (at == kNone || senders_[at].count < (limit != 0 ? limit : perSender_))
            return false;
        Sender& s = senders_[at];
        *dropped = ++s.dropped;
        dropped_++;
        return true;
    }

    // Drops what the sender has waiting, each item handed to gone() first,
    // counted as its drops, and takes it out of line: a sender found to
    // flood no longer makes the others wait for its backlog.  Its record,
    // and what it has had, stay.  The count of items dropped.
    template <typename Gone>
    size_t discard(std::string_view key, Gone gone) {
        const uint32_t at = find(key, hashOf(key));
        if (at == kNone || senders_[at].count == 0)
            return 0;
        Sender& s = senders_[at];
        size_t n = 0;
        for (uint32_t i = s.head; i != kNone; n++) {
            Item& it = items_[i];
            const uint32_t next = it.next;
            gone(it.value);
            queuedBytes_ -= it.size;
            queued_--;
            items_.give(i);
            i = next;
        }
        s.head = s.tail = kNone;
        s.count = 0;
        s.dropped += n;
        dropped_ += n;
        if (s.waiting) {
            for (size_t k = 0; k < line_.size(); k++)
                if (line_[k].sender == at) {
                    line_[k] = line_.back();
                    line_.pop_back();
                    std::make_heap(line_.begin(), line_.end(), later);
                    break;
                }
            s.waiting = false;
        }
        emptySenders_++;
        noteIdle(s);
        return n;
    }

    // True when items more, each from a sender not yet known, and bytes
    // more fit in the table and the byte bound.  Idle senders are
    // forgotten first when they would not: a reader that asks this once
    // per batch, and reads only when it holds, leaves what does not fit
    // waiting where it came from instead of dropping it, and no push of
    // the batch then scans the table.
    bool roomFor(size_t items, size_t bytes) {
        const auto fits = [&] {
            return live_.size() + items <= senderCap_ && queuedBytes_ + bytes <= byteCap_;
        };
        if (fits())
            return true;
        forgetIdle(true);
        return fits();
    }

    // True when items more senders not yet known fit in the table (idle
    // ones forgotten first when they would not).
    bool roomForSenders(size_t items) {
        if (live_.size() + items <= senderCap_)
            return true;
        forgetIdle(true);
        return live_.size() + items <= senderCap_;
    }

    // The next item in turn into *item, and its sender into *key (may be
    // null); false when nothing waits.  The sender is charged by charge().
    bool pop(T* item, std::string* key = nullptr) {
        if (line_.empty())
            return false;
        if (current_ != kNone)
            noteIdle(senders_[current_]);  // popped last and never charged
        std::pop_heap(line_.begin(), line_.end(), later);
        const uint32_t at = line_.back().sender;
        line_.pop_back();
        Sender& s = senders_[at];
        s.waiting = false;
        present_ = s.tag;
        const uint32_t i = s.head;
        Item& it = items_[i];
        *item = std::move(it.value);
        queuedBytes_ -= it.size;
        queued_--;
        s.head = it.next;
        if (s.head == kNone)
            s.tail = kNone;
        s.count--;
        items_.give(i);
        if (s.count == 0)
            emptySenders_++;
        if (key != nullptr)
            *key = s.key;
        current_ = at;
        return true;
    }

    // Charges the sender of the item last popped us microseconds (at
    // least kLeastUs: every request takes its turn) and puts it back in
    // line when it has more waiting.
    void charge(int64_t us) {
        const uint32_t at = current_;
        current_ = kNone;
        if (at == kNone)
            return;
        Sender& s = senders_[at];
        s.tag += static_cast<uint64_t>(us > kLeastUs ? us : kLeastUs);
        if (s.count != 0) {
            enter(at);
            return;
        }
        noteIdle(s);
        if (queued_ == 0)
            // Nothing waits: no one is kept from anything by a small debt.
            forgetIdle();
    }

    // What a batch served outside the turns while nothing waited in them
    // (batchturns.h) hands over when its share ran out: first the turn it
    // reached (advance), then what it left (push with owed), then each
    // sender it served whole that still owes: known, idle, with that debt,
    // as if the turns had served it.  A debt that finds the table full is
    // forgotten.
    // A sender served outside the turns, known or not, owes that more
    // too; one with work waiting in the turns owes nothing more here.
    void advance(uint64_t by) { present_ += by; }
    void owe(std::string_view key, uint64_t owed) {
        const size_t h = hashOf(key);
        uint32_t at = find(key, h);
        if (at != kNone) {
            Sender& s = senders_[at];
            if (s.count != 0 || s.waiting || at == current_)
                return;
            s.tag = std::max(s.tag, present_) + owed;
            noteIdle(s);
            return;
        }
        if (live_.size() >= senderCap_)
            forgetIdle(true);
        if (live_.size() >= senderCap_ || (at = admit(key, h)) == kNone)
            return;
        Sender& s = senders_[at];
        s.tag += owed;
        emptySenders_++;
        noteIdle(s);
    }

    // The loop had nothing of the turns' to serve for us microseconds:
    // what each sender owes is that much less, and one that owes nothing
    // any more is forgotten.  Ignored while anything waits.
    void rest(uint64_t us) {
        if (queued_ != 0)
            return;
        present_ += us;
        forgetIdle();
    }
    // Whether an idle sender may still owe for a costly request: a reader
    // that serves what comes while nothing waits outside the turns, in the
    // order it came, takes it to the turns instead while this holds.
    bool owing() const {
        return keepCostlyDebts_ && emptySenders_ != 0 && mostIdleTag_ >= present_ + kKeptDebtUs;
    }
    // Nothing waits and no one owes for a costly request: what comes may
    // be served where it lies, in the order it came.
    bool settled() const { return queued_ == 0 && !owing(); }

    // The reader's clock of rest: the turns last served at us, in the
    // reader's monotonic microseconds.  payByRest pays what the senders owe
    // with the time since (rest) while nothing waits and anyone owes, and
    // asks now() for the time only then.
    void served(int64_t us) { servedUs_ = us; }
    template <typename Clock>
    void payByRest(Clock now) {
        if (queued_ != 0 || !owing())
            return;
        const int64_t t = now();
        rest(static_cast<uint64_t>(std::max<int64_t>(t - servedUs_, 0)));
        servedUs_ = t;
    }

    // Whether an item of the sender waits.
    bool holds(std::string_view key) const {
        const uint32_t at = find(key, hashOf(key));
        return at != kNone && senders_[at].count != 0;
    }
    size_t queued() const { return queued_; }
    // Senders with work waiting for their turn.
    size_t waitingSenders() const { return line_.size(); }
    size_t queuedBytes() const { return queuedBytes_; }
    size_t senders() const { return live_.size(); }
    // Items dropped since the start, and those of one sender since it was
    // last idle with nothing owed.
    uint64_t dropped() const { return dropped_; }
    uint64_t droppedOf(std::string_view key) const {
        const uint32_t at = find(key, hashOf(key));
        return at == kNone ? 0 : senders_[at].dropped;
    }
    // The walks of the table for idle senders since the start.
    uint64_t walks() const { return walks_; }

    // The memory a burst made, kept while it may come again: with nothing
    // waiting and no sender owing, the pools go back to their first block
    // and the index to its least size.  Returns true when anything went.
    bool trim() {
        if (queued_ != 0)
            return false;
        forgetIdle();
        const size_t before = heldBytes();
        items_.shrink(1);
        if (live_.empty()) {
            senders_.shrink(1);
            if (index_.size() > kLeastIndex) {
                index_ = std::vector<uint32_t>();
                live_.shrink_to_fit();
            }
        }
        line_.shrink_to_fit();
        return heldBytes() < before;
    }
    // The bytes the pools, the index and the line hold.
    size_t heldBytes() const {
        return items_.bytes() + senders_.bytes() + index_.capacity() * sizeof(uint32_t) +
               line_.capacity() * sizeof(Place) + live_.capacity() * sizeof(uint32_t);
    }

    // Tests only: forget everything.
    void clear() {
        line_ = std::vector<Place>();
        for (uint32_t at : live_)
            releaseItems(senders_[at]);
        for (uint32_t at : live_)
            senders_.give(at);
        live_ = std::vector<uint32_t>();
        index_ = std::vector<uint32_t>();
        items_.shrink(0);
        senders_.shrink(0);
        current_ = kNone;
        queued_ = queuedBytes_ = 0;
        emptySenders_ = 0;
        leastIdleTag_ = kNoTag;
        mostIdleTag_ = 0;
        dropped_ = 0;
        walks_ = 0;
        present_ = 0;
        seq_ = 0;
        servedUs_ = 0;
    }

    static constexpr int64_t kLeastUs = 2;
    // A debt this large or larger outlives a moment with nothing waiting.
    static constexpr uint64_t kKeptDebtUs = 1000;
    // A request that took us is costly: its sender's debt is kept (owe),
    // and a reader's pass ends after it.
    static bool costly(int64_t us) { return us >= static_cast<int64_t>(kKeptDebtUs); }
    // A debt owed that the turns keep past a moment with nothing waiting.
    static bool kept(uint64_t owed) { return owed >= kKeptDebtUs; }

  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint64_t kNoTag = UINT64_MAX;
    static constexpr size_t kLeastIndex = 64;

    struct Item {
        T value{};
        size_t size = 0;
        uint32_t next = kNone;  // the sender's next item
    };

    struct Sender {
        std::string key;  // its capacity stays with the record for the next sender
        size_t hash = 0;  // of key
        uint32_t head = kNone, tail = kNone;  // its queue, oldest first
        size_t count = 0;
        uint64_t tag = 0;  // the service it has had, in the loop's microseconds
        uint64_t dropped = 0;
        bool waiting = false;  // in line_
    };

    // A place in line: the sender with the least service goes first, and
    // of equal ones the one that entered first.
    struct Place {
        uint64_t tag, seq;
        uint32_t sender;
    };
    static bool later(const Place& a, const Place& b) {
        return a.tag != b.tag ? a.tag > b.tag : a.seq > b.seq;
    }

    void enter(uint32_t at) {
        Sender& s = senders_[at];
        line_.push_back(Place{s.tag, seq_++, at});
        std::push_heap(line_.begin(), line_.end(), later);
        s.waiting = true;
    }

    // The index: open addressing with linear probing over a power-of-two
    // table at most half full; a slot holds a sender's number plus one.
    // A key is hashed once as it comes, and its sender keeps the hash for
    // every later move of its slot.
    static size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
    size_t slotOf(size_t h) const { return h & (index_.size() - 1); }
    uint32_t find(std::string_view key, size_t h) const {
        if (index_.empty())
            return kNone;
        for (size_t i = slotOf(h);; i = (i + 1) & (index_.size() - 1)) {
            const uint32_t v = index_[i];
            if (v == 0)
                return kNone;
            if (senders_[v - 1].hash == h && senders_[v - 1].key == key)
                return v - 1;
        }
    }
    void place(uint32_t at) {
        for (size_t i = slotOf(senders_[at].hash);; i = (i + 1) & (index_.size() - 1))
            if (index_[i] == 0) {
                index_[i] = at + 1;
                return;
            }
    }
    // Removes a sender's slot, moving later ones of its run back so that
    // no search stops short of them.
    void unplace(uint32_t at) {
        const size_t mask = index_.size() - 1;
        size_t hole = slotOf(senders_[at].hash);
        while (index_[hole] != at + 1)
            hole = (hole + 1) & mask;
        for (size_t i = (hole + 1) & mask; index_[i] != 0; i = (i + 1) & mask) {
            const size_t home = slotOf(senders_[index_[i] - 1].hash);
            // It may move to the hole when its home is not within (hole, i].
            if (((i - home) & mask) >= ((i - hole) & mask)) {
                index_[hole] = index_[i];
                hole = i;
            }
        }
        index_[hole] = 0;
    }
    void growIndex() {
        size_t size = std::max(kLeastIndex, index_.size());
        while (size < 2 * (live_.size() + 1))
            size *= 2;
        if (size == index_.size())
            return;
        index_.assign(size, 0);
        for (uint32_t at : live_)
            place(at);
    }

    // A new sender's record, at the loop's present turn; kNone when no
    // memory is left for it.
    uint32_t admit(std::string_view key, size_t h) {
        const uint32_t at = senders_.take();
        if (at == kNone)
            return kNone;
        Sender& s = senders_[at];
        s.key.assign(key.data(), key.size());
        s.hash = h;
        s.head = s.tail = kNone;
        s.count = 0;
        s.tag = present_;
        s.dropped = 0;
        s.waiting = false;
        if (2 * (live_.size() + 1) > index_.size())
            growIndex();
        live_.push_back(at);
        place(at);
        return at;
    }

    void releaseItems(Sender& s) {
        for (uint32_t i = s.head; i != kNone;) {
            const uint32_t next = items_[i].next;
            items_[i].value = T{};
            items_.give(i);
            i = next;
        }
        s.head = s.tail = kNone;
        s.count = 0;
    }

    // An idle sender's tag: the least and the most of them are known, or
    // bounds of them.
    void noteIdle(const Sender& s) {
        leastIdleTag_ = std::min(leastIdleTag_, s.tag);
        mostIdleTag_ = std::max(mostIdleTag_, s.tag);
    }

    // Senders with nothing queued and nothing owed are forgotten, and with
    // nothing queued at all every idle one, or, keeping costly debts, those
    // that owe less than kKeptDebtUs unless forRoom: a newcomer to a full
    // table is not turned away for a debt while nothing waits.  A table
    // full of senders that all have work waiting is not walked: a reader
    // asks once per batch, and with thousands of senders queued the walk
    // would cost more than serving them.  Nor is one whose idle senders
    // all still owe: a master that fell behind a round of thousands of
    // hosts, one datagram each, holds a full table of them until the loop's
    // turn passes what they were charged, and walked it at every batch for
    // nothing.
    void forgetIdle(bool forRoom = false) {
        const uint64_t paid = queued_ != 0                   ? present_
                              : forRoom || !keepCostlyDebts_ ? kNoTag
                                                             : present_ + kKeptDebtUs - 1;
        if (emptySenders_ == 0 || leastIdleTag_ > paid)
            return;
        walks_++;
        uint64_t least = kNoTag, most = 0;
        for (size_t k = live_.size(); k-- > 0;) {
            const uint32_t at = live_[k];
            const Sender& s = senders_[at];
            if (s.count != 0)
                continue;
            if (at != current_ && s.tag <= paid) {
                unplace(at);
                live_[k] = live_.back();
                live_.pop_back();
                senders_.give(at);
                emptySenders_--;
            } else {
                least = std::min(least, s.tag);
                most = std::max(most, s.tag);
            }
        }
        leastIdleTag_ = least;
        mostIdleTag_ = most;
    }

    size_t perSender_, senderCap_, byteCap_;
    bool keepCostlyDebts_;
    blockPool<Sender> senders_{256};
    blockPool<Item> items_{1024};
    std::vector<uint32_t> index_;  // sender numbers plus one, 0 when free
    std::vector<uint32_t> live_;   // the senders known now
    std::vector<Place> line_;      // the senders with work waiting, a heap
    uint32_t current_ = kNone;     // the sender of the item last popped
    size_t queued_ = 0, queuedBytes_ = 0;
    size_t emptySenders_ = 0;         // senders known with nothing queued
    uint64_t leastIdleTag_ = kNoTag;  // at most the least tag of those
    uint64_t mostIdleTag_ = 0;        // at least the most tag of those
    uint64_t dropped_ = 0;
    uint64_t walks_ = 0;
    uint64_t present_ = 0;  // the tag of the sender served last
    uint64_t seq_ = 0;
    int64_t servedUs_ = 0;  // when the reader last had the turns serve (served)
};
