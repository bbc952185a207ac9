#include "base/roq/conf/hostchange.h"

#include <algorithm>
#include <cstddef>

#include "base/roq/conf/hostrec.h"

namespace {

struct hostRowChanges {
    std::vector<const hostNode*> named;
    // Set at start: nothing has read the rows yet.
    bool all = true;
    uint64_t generation = 0;
};

hostRowChanges& rowChanges() {
    static hostRowChanges c;
    return c;
}

// More names than this are not worth keeping: a reader compares every
// host as fast.  A daemon that serves no full load query stops at this
// and names no more.
size_t rowChangesKept() {
    return std::max<size_t>(1024, static_cast<size_t>(std::max(numKnownHosts, 0)));
}

}  // namespace

void hostRowChanged(const hostNode* host) {
    hostRowChanges& c = rowChanges();
    if (c.all || host == nullptr)
        return;
    if (c.named.size() >= rowChangesKept()) {
        // Too many to name: the rows only; the lists are as they were.
        c.all = true;
        c.named.clear();
        return;
    }
    c.named.push_back(host);
}

void hostRowsChangedAll() {
    hostRowChanges& c = rowChanges();
    c.all = true;
    c.named.clear();
    c.generation++;
}

uint64_t hostListsGeneration() {
    return rowChanges().generation;
}

bool takeHostRowChanges(std::vector<const hostNode*>& out) {
    hostRowChanges& c = rowChanges();
    const bool listed = !c.all;
    if (listed)
        out.insert(out.end(), c.named.begin(), c.named.end());
    c.named.clear();
    c.all = false;
    return listed;
}

void resetHostRowChanges_() {
    const uint64_t generation = rowChanges().generation;
    rowChanges() = hostRowChanges();
    // A walk kept across a reset starts again all the same.
    rowChanges().generation = generation + 1;
}
