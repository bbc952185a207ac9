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

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/testhooks.h"
#include "msg/addr.h"
#include "msg/nsreverse.h"
#include "platform/clock.h"
#include "util/addrpattern.h"
#include "util/logger.h"
#include "util/ratelog.h"
#include "util/tokenbucket.h"

// Every other sender's own name.
constexpr peerAllowance kOpenLookups = [] {
    peerAllowance a{};
    a.perSec = 20;
    a.burst = 40;
    a.out = 8;
    a.blockPerSec = 4;
    a.blockBurst = 8;
    a.blockOut = 2;
    a.workers = 8;
    return a;
}();

// The cluster's hosts' and the dynamic range's addresses: joins, probes,
// announcements.
constexpr peerAllowance kHostLookups = [] {
    peerAllowance a{};
    a.perSec = 500;
    a.burst = 1000;
    a.out = 64;
    a.blockPerSec = 200;
    a.blockBurst = 400;
    a.blockOut = 32;
    a.workers = 64;
    return a;
}();

// The names requests carry.
constexpr peerAllowance kNameLookups = [] {
    peerAllowance a{};
    a.perSec = 200;
    a.burst = 400;
    a.out = 32;
    a.blockPerSec = 50;
    a.blockBurst = 100;
    a.blockOut = 4;
    a.workers = 32;
    return a;
}();

namespace {

// How many senders' replies are kept, for how long, and how many replies
// one sender's look-up may need (its name, the mapped form's, the forward
// answers of the names found).
constexpr size_t kSenders = 4096;
constexpr time_t kKeptSec = 60;
constexpr size_t kRepliesMax = 4;
// How many address blocks the allowance keeps, and how long a question
// holds its share's place and worker unanswered (the name service's
// answers come in milliseconds, its own time-outs after seconds).
constexpr size_t kBlocks = 4096;
constexpr int64_t kQuestionMs = 2000;
// How many names requests name may be out at once.
constexpr size_t kNamesOut = 1024;
// How many workers let go past their questions' time may still be held by
// a resolver, all shares together: past that, a share whose workers are
// held gets no new one until one comes back.
constexpr int kLetGoMost = 256;

// A sender's address: family, then its bytes (an IPv4-mapped address as
// the IPv4 one it is).
using peerKey = std::array<unsigned char, 17>;

// FNV-1a over a fixed-size key's bytes.
struct bytesHash {
    template <size_t N>
    size_t operator()(const std::array<unsigned char, N>& k) const {
        uint64_t h = 1469598103934665603ULL;
        for (unsigned char c : k)
            h = (h ^ c) * 1099511628211ULL;
        return static_cast<size_t>(h);
    }
};
using peerKeyHash = bytesHash;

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

// The shares of the allowance: the open one every sender's own name
// spends; one only the addresses of the cluster's hosts and of the
// dynamic-host range spend, so that forged sources elsewhere never keep a
// host's or a newcomer's name from being asked; and one for the names
// requests carry (a select's), whoever sends them, so that no user's
// names ever spend what joins, probes and announcements need.
enum { kOpenShare = 0, kHostShare = 1, kNameShare = 2, kShares = 3 };

// Workers let go past their questions' time and still held, all shares.
std::atomic<int>& letGo() {
    static std::atomic<int> n{0};
    return n;
}

// What the loop and a share's workers share: the questions to ask and the
// replies to hand back.  Workers are started as questions find none idle,
// up to the share's number: one held by a resolver that does not answer
// holds no other question.  A reset of the table starts a new queue, so
// that a worker still held by a resolver hands its reply to nobody.
struct workQueue {
    struct item {
        peerKey key;
        nsQuestion question;
        nsReply reply;
        unsigned epoch;  // the resolvers' when asked
        uint64_t id;
        bool byName;  // a name a request names: its reply goes to the name cache alone
        // Past its time before a worker took it: it has no reply, and its
        // sender is asked again at its next look-up.
        bool unasked = false;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<item> todo;
    std::vector<item> done;
    std::atomic<bool> hasDone{false};
    std::atomic<int> out{0};  // asked and not yet handed back
    int threads = 0;          // under m: workers counted, let-go ones aside
    int idle = 0;             // under m
    int most = 0;             // under m: the share's workers
    // Under m: the questions being asked, and those whose worker was let
    // go past their time: it hands its reply back and ends.
    std::unordered_map<uint64_t, bool> asking;

    static void run(const std::shared_ptr<workQueue>& w) {
        std::unique_lock<std::mutex> lock(w->m);
        for (;;) {
            w->idle++;
            w->cv.wait(lock, [&w] { return !w->todo.empty(); });
            w->idle--;
            item it = std::move(w->todo.front());
            w->todo.pop_front();
            w->asking[it.id] = false;
            lock.unlock();
            ns_askResolver_(it.question, &it.reply);
            lock.lock();
            const uint64_t id = it.id;
            const bool letGoNow = w->asking[id];
            w->asking.erase(id);
            w->done.push_back(std::move(it));
            w->hasDone = true;
            w->out--;
            if (letGoNow) {
                letGo()--;
                return;
            }
        }
    }

    // A worker for the questions waiting, while fewer than most are
    // counted.  Under m; true when one is to be started.
    bool needsWorker() {
        if (static_cast<int>(todo.size()) > idle && threads < most) {
            threads++;
            return true;
        }
        return false;
    }

    static void start(const std::shared_ptr<workQueue>& w) {
        std::thread([w] { run(w); }).detach();
    }

    // Queues the question, with a worker for it while fewer than most run.
    static void put(const std::shared_ptr<workQueue>& w, item it, int most) {
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(w->m);
            w->most = most;
            w->todo.push_back(std::move(it));
            w->out++;
            start = w->needsWorker();
        }
        if (start)
            workQueue::start(w);
        w->cv.notify_one();
    }

    // The question is past its time: its worker, still asking, no longer
    // counts, and another takes the questions waiting.  A question still
    // waiting for a worker goes back unasked.
    static void letGoOf(const std::shared_ptr<workQueue>& w, uint64_t id) {
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(w->m);
            auto it = w->asking.find(id);
            if (it == w->asking.end()) {
                // Still waiting for a worker: it goes back unanswered.
                for (auto q = w->todo.begin(); q != w->todo.end(); ++q)
                    if (q->id == id) {
                        q->unasked = true;
                        w->done.push_back(std::move(*q));
                        w->todo.erase(q);
                        w->hasDone = true;
                        w->out--;
                        break;
                    }
                return;
            }
            if (it->second || letGo().load() >= kLetGoMost)
                return;
            it->second = true;
            letGo()++;
            w->threads--;
            start = w->needsWorker();
        }
        if (start)
            workQueue::start(w);
    }
};

struct peerEntry {
    nsReplies replies;
    bool pending = false;
    int64_t askedMs = 0;  // when the question out was asked
    time_t answeredAt = 0;
    // The resolvers' epoch when the first question was asked: replies of
    // another resolver or settings say nothing now.
    unsigned epoch = 0;
    std::list<peerKey>::iterator age;
};

// A sender's address block (an IPv4 /24, an IPv6 /64) in one share: one
// block holds at most its own part of the share.
using blockKey = std::array<unsigned char, 10>;
using blockKeyHash = bytesHash;

blockKey blockOf(const peerKey& k, int share) {
    blockKey b{};
    b[0] = static_cast<unsigned char>(share);
    b[1] = k[0];
    memcpy(&b[2], &k[1], k[0] == AF_INET ? 3 : 8);
    return b;
}

struct blockState {
    tokenBucket bucket;
    int open = 0;  // questions out and not yet past their time
    std::list<blockKey>::iterator age;
};

struct shareState {
    peerAllowance limits;
    tokenBucket bucket;
    bool filled = false;
    int open = 0;
    std::shared_ptr<workQueue> work = std::make_shared<workQueue>();
};

// A question counted against its block until its worker hands the reply
// back, and against its share until then or until its time is up.
struct openQuestion {
    int share;
    blockKey block;
    bool inShare;
};

// The places of a share that only a block with nothing out may take: such
// a block always finds one while the share is not full.
int freshReserve(const peerAllowance& limits) {
    return limits.out / 4;
}

// Whether the sender may spend the hosts' share: an address a host of the
// cluster is entered under, or one of the dynamic-host range.
bool hostShareSender(const struct sockaddr* peer) {
    if (myClusterPtr != nullptr) {
        const hostAddrEntry* e = hostAddrMapFind(myClusterPtr, peer);
        if (e != nullptr && e->host != nullptr && !e->host->floatClient)
            return true;
    }
    const char* range = getDynamicHostAddrRange();
    if (range == nullptr || *range == '\0')
        return false;
    const struct sockaddr* v4 = peer->sa_family == AF_INET6 ? sockAddr6To4_(peer) : nullptr;
    const struct sockaddr* a = v4 != nullptr ? v4 : peer;
    char text[128];
    if (sockaddr_ntop(a, text, sizeof text, 0) == nullptr)
        return false;
    return addrListHasFamily_(range, a->sa_family) && matchAddrPatternList_(range, text);
}

struct peerTable {
    shareState shares[kShares];
    std::unordered_map<peerKey, peerEntry, peerKeyHash> entries;
    std::list<peerKey> ages;  // least recently used first
    std::unordered_map<blockKey, blockState, blockKeyHash> blocks;
    std::list<blockKey> blockAges;  // least recently used first
    std::unordered_map<uint64_t, openQuestion> open;
    std::deque<std::pair<uint64_t, int64_t>> asked;  // id and time, in the order asked
    uint64_t nextId = 1;
    // Names requests named, out now, and when each was asked.
    std::unordered_map<std::string, int64_t> namesOut;
    peerLookupCounts counts{0, 0, 0, 0};
    senderLogGate gate;
    bool inlineAnswers = false;

    peerTable() {
        shares[kOpenShare].limits = kOpenLookups;
        shares[kHostShare].limits = kHostLookups;
        shares[kNameShare].limits = kNameLookups;
    }

    void drop(std::unordered_map<peerKey, peerEntry, peerKeyHash>::iterator it) {
        ages.erase(it->second.age);
        entries.erase(it);
    }

    // A question's places given back: its block's and its share's when
    // its worker has handed the reply back.
    void release(uint64_t id) {
        auto it = open.find(id);
        if (it == open.end())
            return;
        if (it->second.inShare)
            shares[it->second.share].open--;
        auto b = blocks.find(it->second.block);
        if (b != blocks.end())
            b->second.open--;
        open.erase(it);
    }

    // Questions past their time free their share's place and worker: a
    // resolver that does not answer holds neither past it.  Their block
    // keeps its count until the worker comes back, so that one block's
    // silent names hold no more than the block's own part.
    void expire(int64_t now) {
        while (!asked.empty() && now - asked.front().second >= kQuestionMs) {
            auto it = open.find(asked.front().first);
            if (it != open.end() && it->second.inShare) {
                it->second.inShare = false;
                shareState& sh = shares[it->second.share];
                sh.open--;
                workQueue::letGoOf(sh.work, it->first);
                counts.timedOut++;
                nq_logmsg(LOG_DEBUG,
                          "%s: a question of the name service is past its time: its place "
                          "and its worker are given back",
                          "findHostNodeByPeerAddr");
            }
            asked.pop_front();
        }
    }

    // The workers' replies into their senders' entries.
    void collect() {
        const unsigned epoch = ns_resolversEpoch_();
        for (shareState& sh : shares) {
            if (!sh.work->hasDone.load())
                continue;
            std::vector<workQueue::item> replies;
            {
                std::lock_guard<std::mutex> lock(sh.work->m);
                replies.swap(sh.work->done);
                sh.work->hasDone = false;
            }
            for (auto& r : replies) {
                release(r.id);
                if (r.unasked) {
                    forget(r);
                    continue;
                }
                counts.answered++;
                if (r.question.refresh && !r.question.reverse && r.epoch == epoch)
                    refreshWith(r.question, r.reply);
                if (r.byName) {
                    namesOut.erase(r.question.name);
                    continue;
                }
                auto it = entries.find(r.key);
                if (it == entries.end())
                    continue;
                it->second.pending = false;
                it->second.answeredAt = pfTime();
                if (it->second.replies.size() < kRepliesMax)
                    it->second.replies.emplace_back(std::move(r.question), std::move(r.reply));
            }
        }
    }

    // A question that went back unasked leaves no reply behind: remembered
    // as one, a failure the name service never gave would keep a newcomer
    // unknown for a minute.
    void forget(const workQueue::item& r) {
        if (r.byName) {
            namesOut.erase(r.question.name);
            return;
        }
        auto it = entries.find(r.key);
        if (it == entries.end())
            return;
        it->second.pending = false;
        if (it->second.replies.empty())
            drop(it);
    }

    // The sender's entry while it holds: null when it has none or its
    // replies have expired.  A question past its time is no longer out.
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
        // A question past its time is still out while its worker asks: the
        // sender's next look-up waits for it rather than asking it again.
        ages.splice(ages.end(), ages, e.age);
        return &e;
    }

    // A new entry; when the table is full, the least recently used entry
    // with no question out makes room.
    peerEntry* add(const peerKey& k) {
        if (entries.size() >= kSenders) {
            const int64_t now = pfMonoMs();
            for (auto a = ages.begin(); a != ages.end(); ++a) {
                auto it = entries.find(*a);
                if (!it->second.pending || now - it->second.askedMs >= kQuestionMs) {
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

    // The block's state, made when new; when the table is full, the least
    // recently used block with nothing out makes room (none: null).
    blockState* blockFor(const blockKey& b, const peerAllowance& limits, int64_t now) {
        auto it = blocks.find(b);
        if (it != blocks.end()) {
            blockAges.splice(blockAges.end(), blockAges, it->second.age);
            return &it->second;
        }
        if (blocks.size() >= kBlocks) {
            for (auto a = blockAges.begin(); a != blockAges.end(); ++a) {
                auto old = blocks.find(*a);
                if (old->second.open == 0) {
                    blockAges.erase(old->second.age);
                    blocks.erase(old);
                    break;
                }
            }
            if (blocks.size() >= kBlocks)
                return nullptr;
        }
        blockState& st = blocks[b];
        st.bucket = tokenBucket{limits.blockPerSec, limits.blockBurst, 0, 0};
        st.bucket.fill(now);
        st.age = blockAges.insert(blockAges.end(), b);
        return &st;
    }

    // One question from the share and from the sender's block in it: a
    // place free in both, a token of each, and a worker to take it.
    bool allowed(int share, const blockKey& b, int64_t now) {
        shareState& sh = shares[share];
        expire(now);
        if (sh.open >= sh.limits.out)
            return false;
        blockState* bs = blockFor(b, sh.limits, now);
        if (bs == nullptr || bs->open >= sh.limits.blockOut)
            return false;
        // The last places are kept for blocks with nothing out.
        if (bs->open > 0 && sh.open >= sh.limits.out - freshReserve(sh.limits))
            return false;
        if (!sh.filled) {
            sh.bucket = tokenBucket{sh.limits.perSec, sh.limits.burst, 0, 0};
            sh.bucket.fill(now);
            sh.filled = true;
        }
        // The block's token first: a block past its part spends none of
        // the share's.
        if (!bs->bucket.take(now))
            return false;
        // A block with nothing out is asked whenever a place is free, so
        // that no spread of other blocks spends a newcomer's turn; it
        // spends a share's token when one is left.
        const bool shareToken = sh.bucket.take(now);
        return shareToken || bs->open == 0;
    }

    void ask(int share, const blockKey& b, const peerKey& k, const nsQuestion& q, unsigned epoch,
             int64_t now, bool byName = false) {
        const uint64_t id = nextId++;
        shareState& sh = shares[share];
        sh.open++;
        blocks[b].open++;
        open.emplace(id, openQuestion{share, b, true});
        asked.emplace_back(id, now);
        workQueue::put(sh.work, workQueue::item{k, q, nsReply(), epoch, id, byName},
                       sh.limits.workers);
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
    const int share = hostShareSender(peer) ? kHostShare : kOpenShare;
    const blockKey block = blockOf(k, share);
    const int64_t now = pfMonoMs();
    if (!t.inlineAnswers && !t.allowed(share, block, now)) {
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
    e->askedMs = now;
    t.ask(share, block, k, q, epoch, now);
    char text[128];
    const char* who = sockaddr_ntop(peer, text, sizeof text, 0);
    int held = 0;
    if (who != nullptr && t.gate.allow(who, &held))
        nq_logmsg(LOG_DEBUG, "%s: the name of <%s> is asked of the name service off the loop",
                  "findHostNodeByPeerAddr", who);
    return false;
}

bool askNameOffLoop(const struct sockaddr* sender, const nsQuestion& q) {
    if (q.reverse || q.name.empty())
        return false;
    peerKey k{};
    const bool known = peerKeyOf(sender, &k);
    peerTable& t = peerLookupTable();
    t.collect();
    const int64_t now = pfMonoMs();
    auto out = t.namesOut.find(q.name);
    if (out != t.namesOut.end()) {
        if (now - out->second < kQuestionMs)
            return false;
        t.namesOut.erase(out);
    }
    if (t.namesOut.size() >= kNamesOut) {
        // Names whose time is up make room; none: the name waits.
        for (auto it = t.namesOut.begin(); it != t.namesOut.end();)
            it = now - it->second >= kQuestionMs ? t.namesOut.erase(it) : std::next(it);
        if (t.namesOut.size() >= kNamesOut)
            return false;
    }
    // Whoever sends them, a request's names are asked in their own share.
    (void)known;
    const int share = kNameShare;
    const blockKey block = blockOf(k, share);
    if (!t.inlineAnswers && !t.allowed(share, block, now)) {
        t.counts.refused++;
        return false;
    }
    t.counts.asked++;
    nsQuestion asked = q;
    asked.refresh = true;
    if (t.inlineAnswers) {
        nsReply reply;
        ns_askResolver_(asked, &reply);
        t.counts.answered++;
        refreshWith(asked, reply);
        return true;
    }
    t.namesOut.emplace(q.name, now);
    t.ask(share, block, k, asked, ns_resolversEpoch_(), now, true);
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
    for (shareState& sh : t.shares) {
        sh.work = std::make_shared<workQueue>();
        sh.filled = false;
        sh.open = 0;
    }
    t.shares[kOpenShare].limits = kOpenLookups;
    t.shares[kOpenShare].limits.perSec = perSec;
    t.shares[kOpenShare].limits.burst = burst;
    t.shares[kOpenShare].limits.out = outstanding;
    // One block may spend the whole of an allowance a test sets.
    t.shares[kOpenShare].limits.blockPerSec = perSec;
    t.shares[kOpenShare].limits.blockBurst = burst;
    t.shares[kOpenShare].limits.blockOut = outstanding;
    t.shares[kOpenShare].limits.workers = std::max(outstanding, 1);
    t.shares[kHostShare].limits = kHostLookups;
    t.shares[kNameShare].limits = kNameLookups;
    t.entries.clear();
    t.ages.clear();
    t.blocks.clear();
    t.blockAges.clear();
    t.open.clear();
    t.asked.clear();
    t.namesOut.clear();
    t.counts = peerLookupCounts{0, 0, 0, 0};
    t.gate.reset();
    t.inlineAnswers = false;
}

void setPeerLookupAllowance_(bool hostShare, const peerAllowance& limits) {
    peerTable& t = peerLookupTable();
    shareState& sh = t.shares[hostShare ? kHostShare : kOpenShare];
    sh.limits = limits;
    sh.filled = false;
    t.blocks.clear();
    t.blockAges.clear();
}

bool peerLookupsIdle_(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (const shareState& sh : peerLookupTable().shares)
        while (sh.work->out.load() > 0) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    return true;
}
