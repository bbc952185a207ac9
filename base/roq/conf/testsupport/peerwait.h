// Tests only: a sender's host once the name service has answered every
// question its look-up asks off the loop.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/testhooks.h"
#include "tests/support/testutil.h"

namespace testutil {

// findHostNodeByPeerAddr again after each question it asked has been
// answered: what the loop finds once the replies have come.
inline hostNode* answeredPeerHost(const struct sockaddr* peer, const char* caller = "test") {
    for (int round = 0; round < 8; round++) {
        const long asked = peerLookupCounts_().asked;
        hostNode* h = findHostNodeByPeerAddr(peer, caller);
        if (peerLookupCounts_().asked == asked)
            return h;
        if (!peerLookupsIdle_(static_cast<int>(scaledMs(20000)))) {
            ADD_FAILURE() << "the name service's reply did not come";
            return h;
        }
    }
    ADD_FAILURE() << "the look-up kept asking";
    return nullptr;
}

}  // namespace testutil
