#include "base/roq/place/officialnames.h"

#include <cstdint>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/peerlookup.h"
#include "msg/addr.h"
#include "msg/namecache.h"
#include "util/profiler.h"

namespace {

struct officialNamesRequest {
    struct sockaddr_storage sender = {};
    bool hasSender = false;
    bool asked = false;
};

officialNamesRequest& current() {
    static officialNamesRequest r;
    return r;
}

// The cluster's own host (or client) of that name, if any.
const hostNode* clusterHostNamed(const char* name) {
    if (myClusterPtr == nullptr)
        return nullptr;
    const hostNode* h = findServerNodeInCluster(myClusterPtr, name);
    return h != nullptr ? h : findClientNodeInCluster(myClusterPtr, name);
}

}  // namespace

void officialNamesFor(const struct sockaddr* sender) {
    officialNamesRequest& r = current();
    r = officialNamesRequest();
    const int len = sender != nullptr ? sockAddrLen_(sender) : 0;
    if (len > 0 && static_cast<size_t>(len) <= sizeof r.sender) {
        memcpy(&r.sender, sender, static_cast<size_t>(len));
        r.hasSender = true;
    }
}

bool officialNamesAsked() {
    return current().asked;
}

const char* officialNameCache::get(const char* name, bool* failedNow, const char* timing) {
    if (failedNow != nullptr)
        *failedNow = false;
    Recent& recent = recent_[(reinterpret_cast<uintptr_t>(name) >> 4) % RECENT];
    if (recent.text == name && recent.official != nullptr && recent.given == name)
        return recent.official->c_str();
    auto known = names_.find(name);
    if (known == names_.end()) {
        if (const hostNode* h = clusterHostNamed(name); h != nullptr && h->hostName != nullptr) {
            known = names_.emplace(name, h->hostName).first;
        } else {
            char buf[1025];
            char* r = nullptr;
            // Replies come in: a name asked before is in the cache now.
            takePeerReplies();
            for (int round = 0;; round++) {
                nsQuestion q;
                bool blocked = false;
                {
                    nsResolverGate gate;
                    if (timing != nullptr) {
                        TIMEIT(1, r = ns_getHostNameByName_(name, buf, sizeof buf), timing);
                    } else {
                        r = ns_getHostNameByName_(name, buf, sizeof buf);
                    }
                    if (gate.blocked()) {
                        blocked = true;
                        q = gate.question();
                    }
                }
                if (!blocked)
                    break;
                officialNamesRequest& req = current();
                const auto* sender =
                    req.hasSender ? reinterpret_cast<const struct sockaddr*>(&req.sender) : nullptr;
                if (round > 0 || !askNameOffLoop(sender, q)) {
                    // Not kept: the next request finds the reply in the cache.
                    req.asked = true;
                    return name;
                }
            }
            if (r == nullptr && failedNow != nullptr)
                *failedNow = true;
            known = names_.emplace(name, r != nullptr ? buf : name).first;
        }
    }
    recent.text = name;
    recent.given = name;
    recent.official = &known->second;
    return known->second.c_str();
}

void officialNameCache::clear() {
    names_.clear();
    for (Recent& r : recent_)
        r = Recent();
}
