// Per-sender gate of log lines caused from outside.
#include "util/ratelog.h"

#include <algorithm>

#include "platform/clock.h"
#include "util/logger.h"

namespace {

std::mutex& gatesLock() {
    static std::mutex m;
    return m;
}

std::vector<senderLogGate*>& gates() {
    static std::vector<senderLogGate*> all;
    return all;
}

thread_local unsigned long allowsHere = 0;

}  // namespace

senderLogGate::senderLogGate() {
    std::lock_guard<std::mutex> guard(gatesLock());
    gates().push_back(this);
}

senderLogGate::~senderLogGate() {
    std::lock_guard<std::mutex> guard(gatesLock());
    auto& all = gates();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (*it == this) {
            all.erase(it);
            break;
        }
}

void resetSenderLogGates_() {
    std::lock_guard<std::mutex> guard(gatesLock());
    for (senderLogGate* g : gates())
        g->reset();
}

bool senderLogGate::kindAllows(std::string_view kind, time_t now, int* heldBefore) {
    auto k = kinds_.find(kind);
    if (k == kinds_.end()) {
        // Names of the functions that log, never a sender's: a bound is
        // met only by a caller's mistake, and then forgets those whose
        // minute is over.
        if (kinds_.size() >= kKinds)
            for (auto i = kinds_.begin(); i != kinds_.end();)
                i = now < i->second.start || now - i->second.start >= kWindowSecs ? kinds_.erase(i)
                                                                                  : std::next(i);
        if (kinds_.size() >= kKinds)
            return false;
        k = kinds_.emplace(std::string(kind), KindEntry{}).first;
    }
    KindEntry& e = k->second;
    if (now < e.start || now - e.start >= kWindowSecs) {
        *heldBefore = e.held;
        e = KindEntry{now, 0, 0};
    }
    if (e.logged >= kKindLines) {
        e.held++;
        return false;
    }
    e.logged++;
    return true;
}

bool senderLogGate::allow(std::string_view sender, int* held, std::string_view kind,
                          std::string_view label) {
    int kindHeld = 0;
    bool allowed = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        allowed = allowLocked(sender, held, kind, &kindHeld);
    }
    if (allowed)
        allowsHere++;
    if (kindHeld > 0) {
        // A format given as the kind is the gate's key, never its name.
        std::string_view name = label;
        if (name.empty() && kind.find('%') == std::string_view::npos)
            name = kind;
        if (name.empty())
            name = "senderLogGate";
        nq_logmsg(LOG_WARNING,
                  "%.*s: %d more such lines from other senders in the last minute were not logged",
                  static_cast<int>(name.size()), name.data(), kindHeld);
    }
    return allowed;
}

bool senderLogGate::allowLocked(std::string_view sender, int* held, std::string_view kind,
                                int* kindHeld) {
    if (held != nullptr)
        *held = 0;
    const time_t now = pfTime();
    auto it = senders_.find(sender);
    if (it != senders_.end()) {
        Entry& e = it->second;
        if (now >= e.start && now - e.start < kWindowSecs) {
            e.held++;
            return false;
        }
        // The sender's minute is over: a new line of it counts against the
        // kind's shared gate, and waits with its count when that is shut.
        if (!kindAllows(kind, now, kindHeld)) {
            e.held++;
            return false;
        }
        if (held != nullptr)
            *held = e.held;
        e = Entry{now, 0};
        return true;
    }
    // A sender the table does not hold is not entered while the kind's
    // gate is shut: senders from many addresses cost it nothing.
    if (!kindAllows(kind, now, kindHeld))
        return false;
    if (senders_.size() >= kSenders) {
        // Forget whose minute is over; a flood of forged senders may not
        // grow the table without end either.  The table is walked only
        // once the first minute in it can be over: a full table is met by
        // every line of such a flood.
        if (now >= nextSweep_ || now < lastSweep_) {
            lastSweep_ = now;
            nextSweep_ = now + kWindowSecs;
            for (auto i = senders_.begin(); i != senders_.end();) {
                if (now - i->second.start >= kWindowSecs || now < i->second.start) {
                    i = senders_.erase(i);
                } else {
                    nextSweep_ = std::min(nextSweep_, i->second.start + kWindowSecs);
                    ++i;
                }
            }
        }
        if (senders_.size() >= kSenders)
            return false;
    }
    senders_.emplace(std::string(sender), Entry{now, 0});
    return true;
}

unsigned long senderGateAllows_() {
    return allowsHere;
}

void senderLogGate::logHeld(const char* fname, const std::string& sender, int held) {
    if (held > 0)
        nq_logmsg(LOG_WARNING, "%s: %d more such lines from %s in the last minute were not logged",
                  fname, held, sender.c_str());
}

bool senderLineMayLog(const char* fname, const std::string& sender) {
    static senderLogGate gate;
    int held = 0;
    if (!gate.allow(sender, &held, fname != nullptr ? fname : ""))
        return false;
    senderLogGate::logHeld(fname, sender, held);
    return true;
}

void senderLogGate::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    senders_.clear();
    kinds_.clear();
    nextSweep_ = lastSweep_ = 0;
}
