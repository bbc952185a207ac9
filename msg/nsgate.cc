// The resolver gate (namecache.h): the questions a thread's look-ups may
// not wait for, and the replies another thread fetched for them.
#include <cstring>
#include <string>

#include "msg/addr.h"
#include "msg/namecache.h"
#include "msg/nsstate.h"

namespace {

thread_local nsResolverGate* tlsResolverGate = nullptr;

// An address's family and bytes, the port and scope aside; false for
// another family.
bool questionAddrBytes(const struct sockaddr_storage& a, const void** bytes, size_t* len) {
    if (a.ss_family == AF_INET) {
        *bytes = &reinterpret_cast<const struct sockaddr_in*>(&a)->sin_addr;
        *len = sizeof(struct in_addr);
        return true;
    }
    if (a.ss_family == AF_INET6) {
        *bytes = &reinterpret_cast<const struct sockaddr_in6*>(&a)->sin6_addr;
        *len = sizeof(struct in6_addr);
        return true;
    }
    return false;
}

}  // namespace

int ns_sameQuestion_(const nsQuestion& a, const nsQuestion& b) {
    if (a.reverse != b.reverse)
        return 0;
    if (!a.reverse)
        return a.family == b.family && a.name == b.name ? 1 : 0;
    const void *x, *y;
    size_t lx, ly;
    if (a.addr.ss_family != b.addr.ss_family || !questionAddrBytes(a.addr, &x, &lx) ||
        !questionAddrBytes(b.addr, &y, &ly))
        return 0;
    return lx == ly && memcmp(x, y, lx) == 0 ? 1 : 0;
}

void ns_askResolver_(const nsQuestion& q, nsReply* out) {
    *out = nsReply();
    if (!q.reverse) {
        out->rc = nsRawForward(q.name.c_str(), q.family, &out->answer);
        return;
    }
    const auto* addr = reinterpret_cast<const struct sockaddr*>(&q.addr);
    char name[NS_ADDR_NAME_MAX + 1] = "";
    out->rc = sockAddrLen_(addr) < 0 ? EAI_FAMILY : nsRawReverse(addr, name, sizeof name);
    if (out->rc == 0) {
        name[sizeof name - 1] = '\0';
        out->name = name;
    }
}

nsResolverGate::nsResolverGate(const nsReplies* replies)
    : replies_(replies), outer_(tlsResolverGate) {
    tlsResolverGate = this;
}

nsResolverGate::~nsResolverGate() {
    tlsResolverGate = outer_;
}

bool nsResolverGate::replyTo(const nsQuestion& q, nsReply* out) {
    if (replies_ != nullptr)
        for (const auto& r : *replies_)
            if (ns_sameQuestion_(r.first, q)) {
                *out = r.second;
                return true;
            }
    if (!blocked_) {
        blocked_ = true;
        question_ = q;
    }
    return false;
}

nsResolverGate* nsGate() {
    return tlsResolverGate;
}

bool nsGateBlocked() {
    return tlsResolverGate != nullptr && tlsResolverGate->blocked();
}

int ns_gateBlocked_() {
    return nsGateBlocked() ? 1 : 0;
}
