// Tests only: the body of root's lock or unlock of a host, as a client
// encodes it.
#pragma once

#include <cstdio>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "msg/header.h"
#include "msg/rec_conf.h"

namespace testutil {

// A lock request of root for 600 s with operation (1 lock, 0 unlock).
inline std::vector<char> rootLockBody(int operation) {
    roqLockReq r = {};
    r.uid = 0;
    r.operation = operation;
    r.duration = 600;
    snprintf(r.userName, sizeof r.userName, "root");
    return encodeWithHeader([&](XDR* x, ZEBHeader* h) { return xdr_roqLockReq(x, &r, h); });
}

}  // namespace testutil
