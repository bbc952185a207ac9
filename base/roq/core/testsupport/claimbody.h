// Tests that send requests the daemon must not believe: bodies encoded as
// a client encodes them, and the authentication block of a sender that
// claims to be root.
#pragma once

#include <rpc/xdr.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "msg/auth.h"
#include "msg/header.h"

namespace testutil {

// The bytes the coder writes after a fresh header's settings, in at most
// 16 kB; empty when the coder fails.
inline std::vector<char> encodeWithHeader(const std::function<int(XDR*, ZEBHeader*)>& coder) {
    std::vector<char> b(16384);
    ZEBHeader h;
    initZEBHeader_(&h);
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_ENCODE);
    const bool ok = coder(&x, &h) != 0;
    b.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return b;
}

// The block every such sender sends: root, uid 0.
inline nqxAuth rootClaim() {
    nqxAuth a;
    memset(&a, 0, sizeof a);
    a.uid = 0;
    snprintf(a.userName, sizeof a.userName, "root");
    a.kind = 5;
    return a;
}

// Root's block followed by what rest encodes.
inline std::vector<char> authThen(const std::function<int(XDR*, ZEBHeader*)>& rest) {
    nqxAuth a = rootClaim();
    return encodeWithHeader(
        [&](XDR* x, ZEBHeader* h) { return xdr_nqxAuth(x, &a, h) && rest(x, h); });
}

}  // namespace testutil
