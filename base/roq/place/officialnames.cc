#include "base/roq/place/officialnames.h"

#include <cstdint>

#include "msg/namecache.h"
#include "util/profiler.h"

const char* officialNameCache::get(const char* name, bool* failedNow, const char* timing) {
    if (failedNow != nullptr)
        *failedNow = false;
    Recent& recent = recent_[(reinterpret_cast<uintptr_t>(name) >> 4) % RECENT];
    if (recent.text == name && recent.official != nullptr && recent.given == name)
        return recent.official->c_str();
    auto known = names_.find(name);
    if (known == names_.end()) {
        char buf[1025];
        char* r = nullptr;
        if (timing != nullptr) {
            TIMEIT(1, r = ns_getHostNameByName_(name, buf, sizeof buf), timing);
        } else {
            r = ns_getHostNameByName_(name, buf, sizeof buf);
        }
        if (r == nullptr && failedNow != nullptr)
            *failedNow = true;
        known = names_.emplace(name, r != nullptr ? buf : name).first;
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
