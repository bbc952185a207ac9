// Senders' names asked off the loop (peerlookup.h).
#include "base/roq/conf/peerlookup.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/roq/conf/testhooks.h"
#include "msg/addr.h"
#include "msg/nsreverse.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/ratelog.h"
#include "util/tokenbucket.h"

namespace {

// How many senders' replies are kept, for how long, and how many replies
// one sender's look-up may need (its name, the mapped form's, the forward
// answers of the names found).
constexpr size_t kSenders = 4096;
constexpr time_t kKeptSec = 60;
constexpr size_t kRepliesMax = 4;

// A sender's address: family, then its bytes (an IPv4-mapped address as
// the IPv4 one it is).
using peerKey = std::array<unsigned char, 17>;

struct peerKeyHash {
    size_t operator()(const peerKey& k) const {
        uint64_t h = 1469598103934665603ULL;
        for (unsigned char c : k)
            h = (h ^ c) * 1099511628211ULL;
        return static_cast<size_t>(h);
    }
};

bool peerKeyOf(const struct sockaddr* a, peerKey* k) {
    k->fill(0);
    if (a == nullptr)
        return false;
    if (a->sa_family == AF_INET) {
        (*k)[0] = AF_INET;
        memcpy(&(*k)[1], &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
        return true;
    }
    if (a->sa_family != AF_INET6)
        return false;
    const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
    if (isIPv4MappedAddr_(b)) {
        (*k)[0] = AF_INET;
        memcpy(&(*k)[1], b + 12, 4);
    } else {
        (*k)[0] = AF_INET6;
        memcpy(&(*k)[1], b, 16);
    }
    return true;
}

// A refresh of a name's entry that the loop asked off the loop: the entry
// is brought up to date with the reply once it comes, as the refresh would
// have made it on the spot.  Its caller went on with the entry it had.
void refreshWith(const nsQuestion& q, const nsReply& r) {
    const nsReplies one{{q, r}};
    nsResolverGate gate(&one);
    ns_freeAddrinfo_(ns_refreshEntryByName_(q.name.c_str()));
}

// What the loop and the worker share: the questions to ask and the
// replies to hand back.  A reset of the table starts a new one, so that a
// worker still held by a resolver hands its reply to nobody.
struct workQueue {
    struct item {
        peerKey key;
        nsQuestion question;
        nsReply reply;
        unsigned epoch;  // the resolvers' when asked
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<item> todo;
    std::vector<item> done;
    std::atomic<bool> hasDone{false};
    std::atomic<int> out{0};  // asked and not yet handed back

    void run() {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [this] { return !todo.empty(); });
            item it = std::move(todo.front());
            todo.pop_front();
            lock.unlock();
            ns_askResolver_(it.question, &it.reply);
            lock.lock();
            done.push_back(std::move(it));
            hasDone = true;
            out--;
        }
    }
};

struct peerEntry {
    nsReplies replies;
    bool pending = false;
    time_t answeredAt = 0;
    // The resolvers' epoch when the first question was asked: replies of
    // another resolver or settings say nothing now.
    unsigned epoch = 0;
    std::list<peerKey>::iterator age;
};

struct peerTable {
    std::shared_ptr<workQueue> work = std::make_shared<workQueue>();
    bool workerStarted = false;
    std::unordered_map<peerKey, peerEntry, peerKeyHash> entries;
    std::list<peerKey> ages;  // least recently used first
    tokenBucket allowance{20, 40, 40, 0};
    int outstanding = 8;
    bool filled = false;
    peerLookupCounts counts{0, 0, 0};
    senderLogGate gate;
    bool inlineAnswers = false;

    void drop(std::unordered_map<peerKey, peerEntry, peerKeyHash>::iterator it) {
        ages.erase(it->second.age);
        entries.erase(it);
    }

    // The worker's replies into their senders' entries.
    void collect() {
        if (!work->hasDone.load())
            return;
        std::vector<workQueue::item> replies;
        {
            std::lock_guard<std::mutex> lock(work->m);
            replies.swap(work->done);
            work->hasDone = false;
        }
        const unsigned epoch = ns_resolversEpoch_();
        for (auto& r : replies) {
            counts.answered++;
            if (r.question.refresh && !r.question.reverse && r.epoch == epoch)
                refreshWith(r.question, r.reply);
            auto it = entries.find(r.key);
            if (it == entries.end())
                continue;
            it->second.pending = false;
            it->second.answeredAt = pfTime();
            if (it->second.replies.size() < kRepliesMax)
                it->second.replies.emplace_back(std::move(r.question), std::move(r.reply));
        }
    }

    // The sender's entry while it holds: null when it has none or its
    // replies have expired.
    peerEntry* find(const peerKey& k, unsigned epoch) {
        auto it = entries.find(k);
        if (it == entries.end())
            return nullptr;
        peerEntry& e = it->second;
        const time_t now = pfTime();
        if (e.epoch != epoch || (!e.pending && e.answeredAt != 0 &&
                                 (now < e.answeredAt || now - e.answeredAt >= kKeptSec))) {
            drop(it);
            return nullptr;
        }
        ages.splice(ages.end(), ages, e.age);
        return &e;
    }

    // A new entry; when the table is full, the least recently used entry
    // with no question out makes room (at most `outstanding` have one).
    peerEntry* add(const peerKey& k) {
        if (entries.size() >= kSenders) {
            for (auto a = ages.begin(); a != ages.end(); ++a) {
                auto it = entries.find(*a);
                if (!it->second.pending) {
                    drop(it);
                    break;
                }
            }
            if (entries.size() >= kSenders)
                return nullptr;
        }
        auto it = entries.emplace(k, peerEntry()).first;
        it->second.age = ages.insert(ages.end(), k);
        return &it->second;
    }

    // One question from the shared allowance.
    bool allowed() {
        if (work->out.load() >= outstanding)
            return false;
        const int64_t now = pfMonoMs();
        if (!filled) {
            allowance.fill(now);
            filled = true;
        }
        return allowance.take(now);
    }

    void ask(const peerKey& k, const nsQuestion& q, unsigned epoch) {
        {
            std::lock_guard<std::mutex> lock(work->m);
            work->todo.push_back(workQueue::item{k, q, nsReply(), epoch});
            work->out++;
        }
        if (!workerStarted) {
            workerStarted = true;
            std::thread([w = work] { w->run(); }).detach();
        }
        work->cv.notify_one();
    }
};

peerTable& peerLookupTable() {
    static peerTable* t = new peerTable();
    return *t;
}

}  // namespace

const nsReplies* peerReplies(const struct sockaddr* peer) {
    peerKey k;
    if (!peerKeyOf(peer, &k))
        return nullptr;
    peerTable& t = peerLookupTable();
    t.collect();
    if (t.entries.empty())
        return nullptr;
    const peerEntry* e = t.find(k, ns_resolversEpoch_());
    return e != nullptr && !e->replies.empty() ? &e->replies : nullptr;
}

bool askPeerQuestion(const struct sockaddr* peer, const nsQuestion& q) {
    peerKey k;
    if (!peerKeyOf(peer, &k))
        return false;
    peerTable& t = peerLookupTable();
    t.collect();
    const unsigned epoch = ns_resolversEpoch_();
    peerEntry* e = t.find(k, epoch);
    if (e != nullptr && (e->pending || e->replies.size() >= kRepliesMax))
        return false;
    if (!t.inlineAnswers && !t.allowed()) {
        t.counts.refused++;
        return false;
    }
    if (e == nullptr && (e = t.add(k)) == nullptr)
        return false;
    e->epoch = epoch;
    t.counts.asked++;
    if (t.inlineAnswers) {
        nsReply reply;
        ns_askResolver_(q, &reply);
        t.counts.answered++;
        e->answeredAt = pfTime();
        e->replies.emplace_back(q, std::move(reply));
        return true;
    }
    e->pending = true;
    t.ask(k, q, epoch);
    char text[128];
    const char* who = sockaddr_ntop(peer, text, sizeof text, 0);
    int held = 0;
    if (who != nullptr && t.gate.allow(who, &held))
        nq_logmsg(LOG_DEBUG, "%s: the name of <%s> is asked of the name service off the loop",
                  "findHostNodeByPeerAddr", who);
    return false;
}

char* peerNameOffLoop(const struct sockaddr* peer, char* buf, int size) {
    if (peer == nullptr)
        return nullptr;
    return lookUpOffLoop(
        peer, [&] { return ns_getHostNameBySockaddr_(peer, buf, size); },
        [](char*) -> char* { return nullptr; });
}

struct addrinfo* peerAddrinfoOffLoop(const struct sockaddr* peer) {
    if (peer == nullptr)
        return nullptr;
    return lookUpOffLoop(
        peer, [&] { return ns_getAddrinfoBySockaddr_(peer); },
        [](struct addrinfo * list) -> struct addrinfo* {
            ns_freeAddrinfo_(list);
            return nullptr;
        });
}

void takePeerReplies() {
    peerLookupTable().collect();
}

void setPeerLookupsInline_(bool on) {
    peerLookupTable().inlineAnswers = on;
}

peerLookupCounts peerLookupCounts_() {
    peerLookupTable().collect();
    return peerLookupTable().counts;
}

size_t peerLookupEntries_() {
    return peerLookupTable().entries.size();
}

void resetPeerLookups_(double perSec, double burst, int outstanding) {
    peerTable& t = peerLookupTable();
    t.work = std::make_shared<workQueue>();
    t.workerStarted = false;
    t.entries.clear();
    t.ages.clear();
    t.allowance = tokenBucket{perSec, burst, burst, 0};
    t.outstanding = outstanding;
    t.filled = false;
    t.counts = peerLookupCounts{0, 0, 0};
    t.gate.reset();
    t.inlineAnswers = false;
}

bool peerLookupsIdle_(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (peerLookupTable().work->out.load() > 0) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
