#include "base/roq/core/removenotice.h"

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/load/relay.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "util/logger.h"

namespace {

// The notices' own name in the log: announceHostRemove (hostannounce.cc)
// is the library's call that tells every candidate at once and waits.
const char kFn[] = "sendRemovalNotice";

struct owedNotice {
    bool inFlight = false;
    time_t failedAt = 0;  // when the last attempt failed; 0 none did
    // Bumped when the host joins again or the notices are dropped, so
    // that the answer to an older attempt changes nothing.
    unsigned generation = 0;
    time_t joinTime = 0;  // the removed record's, which the notice carries
};

// candidate -> host -> notice.
std::map<std::string, std::map<std::string, std::shared_ptr<owedNotice>>> owed;

hostNode* candidateRecord(const std::string& candidate) {
    return myClusterPtr != nullptr ? findHostNodeInList(myClusterPtr->hostList, candidate.c_str())
                                   : nullptr;
}

bool unavailable(const hostNode* h) {
    return h != nullptr && h->status != nullptr && (h->status[0] & HOST_STAT_UNAVAIL);
}

void failed(const std::string& to, const std::string& host) {
    nq_logmsg(LOG_WARNING,
              "%s: Failed to inform host %s that host %s was removed from the cluster.", kFn,
              to.c_str(), host.c_str());
}

void forget(const std::string& to, const std::string& host, const std::shared_ptr<owedNotice>& n) {
    auto c = owed.find(to);
    if (c == owed.end())
        return;
    auto h = c->second.find(host);
    if (h == c->second.end() || h->second != n)
        return;
    c->second.erase(h);
    if (c->second.empty())
        owed.erase(c);
}

void sendRemovalNotice(const std::string& to, const std::string& host,
                       const std::shared_ptr<owedNotice>& n) {
    n->inFlight = true;
    const unsigned generation = n->generation;
    hostRemoveNotice notice = {const_cast<char*>(host.c_str()), static_cast<int64_t>(n->joinTime)};
    // A candidate that does not answer holds its own exchange until the
    // deadline, never the loop.
    // Over TCP: only a connection proves this daemon's root to the peer.
    const int rc = relayStartName(
        kFn, "", to.c_str(), 0, false, ROQ_REMOVE_HOST, &notice, xdrCoder_<&xdr_hostRemoveNotice>,
        relayDeadlineMs(), [to, host, n, generation](const relayAnswer& a) {
            n->inFlight = false;
            if (n->generation != generation)
                return;
            // A candidate that does not know the host has nothing to
            // remove: the removal holds there too.
            if (a.answered && (a.hdr.opCode == ROQE_NO_ERR || a.hdr.opCode == ROQE_BAD_HOST)) {
                if (a.hdr.opCode == ROQE_NO_ERR)
                    nq_logmsg(LOG_DEBUG, "%s: Informed host %s of removed host %s.", kFn,
                              to.c_str(), host.c_str());
                forget(to, host, n);
                return;
            }
            n->failedAt = static_cast<time_t>(pfTime());
            failed(to, host);
        });
    if (rc != 0) {
        n->inFlight = false;
        n->failedAt = static_cast<time_t>(pfTime());
        failed(to, host);
    }
}

}  // namespace

void owedRemovalNotice(const char* candidate, const char* host, time_t joinTime, int sendNow) {
    if (candidate == nullptr || host == nullptr || *candidate == '\0' || *host == '\0')
        return;
    std::shared_ptr<owedNotice>& n = owed[candidate][host];
    if (n == nullptr) {
        n = std::make_shared<owedNotice>();
    } else {
        // A removal again: whatever the last attempt answers is stale.
        n->generation++;
        n->inFlight = false;
    }
    n->joinTime = joinTime;
    if (sendNow)
        sendRemovalNotice(candidate, host, n);
    else
        n->failedAt = static_cast<time_t>(pfTime());
}

void resendRemovalNotices() {
    // send may call its answer at once, which may erase entries: walk a
    // copy.
    std::vector<std::pair<std::string, std::pair<std::string, std::shared_ptr<owedNotice>>>> due;
    for (const auto& c : owed) {
        const hostNode* h = candidateRecord(c.first);
        if (h == nullptr || unavailable(h))
            continue;
        for (const auto& e : c.second)
            if (!e.second->inFlight && h->lastLoadTime > e.second->failedAt)
                due.push_back({c.first, {e.first, e.second}});
    }
    for (const auto& d : due)
        sendRemovalNotice(d.first, d.second.first, d.second.second);
}

void forgetRemovalNotices(const char* host) {
    if (host == nullptr)
        return;
    for (auto c = owed.begin(); c != owed.end();) {
        auto h = c->second.find(host);
        if (h != c->second.end()) {
            h->second->generation++;
            c->second.erase(h);
        }
        c = c->second.empty() ? owed.erase(c) : std::next(c);
    }
}

void dropRemovalNotices() {
    for (auto& c : owed)
        for (auto& e : c.second)
            e.second->generation++;
    owed.clear();
}
