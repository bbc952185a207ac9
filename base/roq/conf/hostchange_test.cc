// The record of hosts whose load-reply rows changed: what a reader gets
// after the writers named hosts, after the host lists changed, and when
// more changed than is worth keeping.
#include "base/roq/conf/hostchange.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/testsupport/hostfixture.h"

namespace {

using testutil::HostFixture;

// What a reader takes: the hosts named, or (listed false) every host.
struct Taken {
    bool listed;
    std::vector<const hostNode*> hosts;
};

Taken take() {
    Taken t;
    t.listed = takeHostRowChanges(t.hosts);
    return t;
}

TEST_F(HostFixture, HostRowChangesAsTheWritersNamedThem) {
    hostNode* a = addServer("hosta");
    hostNode* b = addServer("hostb");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // Nothing has read the rows yet: every host is to be compared.
    EXPECT_FALSE(take().listed);
    // Then nothing changed.
    Taken t = take();
    EXPECT_TRUE(t.listed);
    EXPECT_TRUE(t.hosts.empty());
    struct Case {
        const char* what;
        std::function<void()> change;
        bool listed;
        std::vector<const hostNode*> hosts;
    };
    hostNode* c = nullptr;
    const Case cases[] = {
        {"two hosts named, one twice",
         [&] {
             hostRowChanged(b);
             hostRowChanged(a);
             hostRowChanged(b);
         },
         true,
         {b, a, b}},
        {"nothing named", [] {}, true, {}},
        {"a host added", [&] { c = addServer("hostc"); }, false, {}},
        {"a host named, then a host removed from the list",
         [&] {
             hostRowChanged(a);
             removeHost(cluster_, c);
         },
         false,
         {}},
        {"a removed host's record freed", [&] { freeHostNodes(c, 0); }, false, {}},
        {"the list's order changed",
         [&] {
             hostRowChanged(a);
             hostRowsChangedAll();
         },
         false,
         {}},
        {"more named than is worth keeping",
         [&] {
             for (int k = 0; k <= 1024; k++)
                 hostRowChanged(a);
         },
         false,
         {}},
        {"a host named after that", [&] { hostRowChanged(b); }, true, {b}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        k.change();
        t = take();
        EXPECT_EQ(t.listed, k.listed);
        EXPECT_EQ(t.hosts, k.hosts);
        // Taken once: nothing is pending afterwards.
        t = take();
        EXPECT_TRUE(t.listed);
        EXPECT_TRUE(t.hosts.empty());
    }
}

}  // namespace
