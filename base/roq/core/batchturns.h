// The turns of one batch of datagrams, served where the receive left
// them.  A batch read whole while nothing waits in the senders' turns
// (turns.h) has only senders new to the turns: they would serve every
// sender's first datagram in the order the senders came, then charge each
// what it took and go on by what each has had, exactly as here.  A host's
// static information and its load come together from one address, so
// most batches of a master's first contact have senders that come twice:
// queueing them to get that order copied every datagram, keyed it and
// placed it in line for nothing.
//
// When the pass's share of time runs out, what is left goes to the turns
// with what each sender already owes (leftover), so that they go on from
// where this line stopped, as if they had served the batch themselves.
//
// Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>

class batchTurns {
  public:
    static constexpr int kMax = 64;
    // The least charge of a datagram, as the turns' (fairTurns::kLeastUs).
    static constexpr int64_t kLeastUs = 2;

    // A batch of n datagrams (at most kMax).  senderOf[i]: the sender of
    // datagram i, numbered from 0 in the order the senders first came, or
    // -1 for a datagram that takes no turn.
    void start(const int* senderOf, int n) {
        senders_ = left_ = 0;
        current_ = -1;
        present_ = 0;
        for (int i = 0; i < n && i < kMax; i++) {
            after_[i] = -1;
            const int s = senderOf[i];
            if (s < 0 || s > senders_ || s >= kMax)
                continue;
            if (s == senders_) {
                Sender& f = s_[senders_++];
                f.head = f.tail = i;
                f.tag = 0;
                f.seq = static_cast<uint64_t>(s);
                f.waiting = true;
            } else {
                after_[s_[s].tail] = i;
                s_[s].tail = i;
            }
            left_++;
        }
        fresh_ = 0;
        seq_ = static_cast<uint64_t>(senders_);
    }

    bool pending() const { return left_ > 0; }

    // The next datagram in turn; -1 when none is left.  A datagram given
    // before and not charged is charged the least.
    int next() {
        if (current_ >= 0)
            charge(0);
        if (left_ == 0)
            return -1;
        int at;
        if (fresh_ < senders_) {
            // Senders not served yet have had nothing; every other one has
            // had at least the least charge.
            at = fresh_++;
        } else {
            at = -1;
            for (int k = 0; k < senders_; k++)
                if (s_[k].waiting && (at < 0 || s_[k].tag < s_[at].tag ||
                                      (s_[k].tag == s_[at].tag && s_[k].seq < s_[at].seq)))
                    at = k;
        }
        Sender& s = s_[at];
        s.waiting = false;
        present_ = s.tag;
        const int i = s.head;
        s.head = after_[i];
        left_--;
        current_ = at;
        return i;
    }

    // Charges the sender of the datagram last given us microseconds (at
    // least kLeastUs) and puts it back in line when it has more.
    void charge(int64_t us) {
        if (current_ < 0)
            return;
        Sender& s = s_[current_];
        current_ = -1;
        s.tag += static_cast<uint64_t>(us > kLeastUs ? us : kLeastUs);
        if (s.head >= 0) {
            s.waiting = true;
            s.seq = seq_++;
        }
    }

    // Where the line's turn stands: the service of the sender served
    // last, from 0 at the start.
    uint64_t present() const { return present_; }

    // What is left once the share ran out, after the last charge, in the
    // order the turns take it: item(i, owed) for every datagram not served,
    // sender by sender in the order of the line, each sender's in the
    // order they came; then owing(i, owed) for one datagram of each
    // sender served whole that still owes (owed past present()).
    template <typename Item, typename Owing>
    void leftover(Item item, Owing owing) const {
        int line[kMax];
        int n = 0;
        for (int k = 0; k < senders_; k++)
            if (s_[k].waiting)
                line[n++] = k;
        std::sort(line, line + n, [this](int a, int b) {
            return s_[a].tag != s_[b].tag ? s_[a].tag < s_[b].tag : s_[a].seq < s_[b].seq;
        });
        for (int k = 0; k < n; k++)
            for (int i = s_[line[k]].head; i >= 0; i = after_[i])
                item(i, s_[line[k]].tag - present_);
        for (int k = 0; k < senders_; k++)
            if (!s_[k].waiting && s_[k].head < 0 && s_[k].tag > present_)
                owing(s_[k].tail, s_[k].tag - present_);
    }

  private:
    struct Sender {
        int head, tail;  // its datagrams not served yet, oldest first; tail: its last
        uint64_t tag;    // the service it has had, in microseconds
        uint64_t seq;    // the order it entered the line in, for equal tags
        bool waiting;    // in line
    };
    Sender s_[kMax];
    int after_[kMax];  // the next datagram of the same sender, -1 after the last
    int senders_ = 0;
    int fresh_ = 0;     // senders [fresh_, senders_) not served yet
    int left_ = 0;      // datagrams not served yet
    int current_ = -1;  // the sender of the datagram last given, until charged
    uint64_t present_ = 0;
    uint64_t seq_ = 0;
};
