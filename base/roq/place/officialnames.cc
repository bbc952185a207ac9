#include "base/roq/place/officialnames.h"

#include <cstdint>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/peerlookup.h"
#include "msg/namecache.h"
#include "util/profiler.h"

namespace {

// The cluster's own host (or client) of that name, if any.
const hostNode* clusterHostNamed(const char* name) {
    if (myClusterPtr == nullptr)
        return nullptr;
    const hostNode* h = findServerNodeInCluster(myClusterPtr, name);
    return h != nullptr ? h : findClientNodeInCluster(myClusterPtr, name);
}

}  // namespace

const char* officialNameCache::get(const char* name, officialNamesRequest* request, bool* failedNow,
                                   const char* timing) {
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
            bool asked = false;
            const char* r = lookUpNameOffLoop(
                request != nullptr ? request->sender : nullptr,
                [&]() -> const char* {
                    asked = false;
                    if (timing == nullptr)
                        return ns_getHostNameByName_(name, buf, sizeof buf);
                    const char* found = nullptr;
                    TIMEIT(1, found = ns_getHostNameByName_(name, buf, sizeof buf), timing);
                    return found;
                },
                [&](const char*) -> const char* {
                    asked = true;
                    return nullptr;
                });
            if (asked) {
                // Not kept: the next request finds the reply in the cache.
                if (request != nullptr)
                    request->asked = true;
                return name;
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
