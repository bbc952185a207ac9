// Tests only: checks on a namespace cluster of real daemons that the daemon
// tests of several files share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"

namespace testutil {

// Each error line a host logs fails the test.
inline void failOnLogErrors(NsCluster& c) {
    c.failOnLogErrors([](const std::string& line) { ADD_FAILURE() << line; });
}

// Every node in nodes names master through its library.
inline bool allName(NsCluster& c, const std::vector<int>& nodes, const std::string& master) {
    for (int i : nodes)
        if (clientMaster(c, i) != master)
            return false;
    return true;
}

// Starts the first n nodes in order and waits until they name rqnode1
// (what was logged about the nodes not started yet is allowed then, see
// NsCluster::allowStartProbeFailures).
inline void startFirst(NsCluster& c, int n) {
    failOnLogErrors(c);
    std::vector<int> nodes;
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
        nodes.push_back(i);
    }
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return allName(c, nodes, "rqnode1"); }), 0)
        << c.logs();
    c.allowStartProbeFailures();
}

}  // namespace testutil
