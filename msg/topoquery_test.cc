// GPU topology and cpu-binding calls against a stand-in local daemon, and
// the environment variables that hand the binding to a program's threads.
#include "msg/topoquery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/reqcode.h"
#include "msg/testsupport/fakeroqd.h"
#include "msg/testsupport/queryenv.h"
#include "util/errors.h"
#include "util/logger.h"

using fakeroqd::Reply;
using fakeroqd::Request;

namespace {

class TopoQuery : public ::testing::Test {
  protected:
    void start() {
        daemon.start();
        std::string why;
        ASSERT_TRUE(env.setUp(daemon, &why)) << why;
    }
    fakeroqd::Daemon daemon;
    queryenv::Env env;
};

TEST_F(TopoQuery, GpuTopologyByDaemonAnswer) {
    int answer = 1;
    daemon.on(ROQ_GPUTOPO_REQ, [&answer](const Request&) {
        Reply r;
        r.code = answer;
        if (answer == 1) {
            r.body = [](XDR* x) {
                xtree root;
                xtree_init(&root);
                root.type = 1;
                xtree* gpu = nullptr;
                xtree_addChild(&root, &gpu);
                gpu->type = 9;
                gpu->index = 2;
                int ok = xtree_xdr(x, &root);
                xtree_clear(&root);
                return ok;
            };
        }
        return r;
    });
    start();
    xtree* tree = nullptr;
    ASSERT_EQ(0, nq_gputopology(&tree)) << nqerrno;
    ASSERT_NE(nullptr, tree);
    EXPECT_EQ(1, tree->type);
    ASSERT_EQ(1, tree->children.count);
    EXPECT_EQ(2, static_cast<xtree**>(tree->children.data)[0]->index);
    xtree_free(tree);
    auto asked = daemon.requests(ROQ_GPUTOPO_REQ);
    ASSERT_EQ(1u, asked.size());
    EXPECT_FALSE(asked[0].tcp);
    EXPECT_TRUE(daemon.requests(ROQ_GET_MASTINFO).empty());  // never the master

    struct {
        int code;
        int rc;
        int err;
    } cases[] = {
        {48, 0, NQE_NO_GPU_TOPOLOGY},  // no GPU topology on the host
        {7, 0, NQE_PROTOCOL},          // a daemon that does not know the request
        {9, -1, NQE_PERMISSION},
    };
    for (const auto& c : cases) {
        answer = c.code;
        xtree* sentinel = reinterpret_cast<xtree*>(0x1);
        xtree* out = sentinel;
        EXPECT_EQ(c.rc, nq_gputopology(&out)) << c.code;
        EXPECT_EQ(sentinel, out) << c.code;  // left as it was
        EXPECT_EQ(c.err, nqerrno) << c.code;
    }
    EXPECT_EQ(-1, nq_gputopology(nullptr));
}

TEST_F(TopoQuery, CpuBindingOfARole) {
    daemon.on(ROQ_CPUBIND_INFO_REQ, [](const Request& req) {
        int role = 0;
        fakeroqd::decodeBody(req, [&](XDR* x) { return xdr_int(x, &role); });
        Reply r;
        r.body = [role](XDR* x) {
            int32_t cpus0[] = {0, 1};
            int32_t cpus1[] = {7};
            cpuBindInfo e[] = {{role, 0, 2, cpus0}, {role, 5, 1, cpus1}};
            cpuBindInfoList l{2, e};
            return xdr_cpuBindInfoList(x, &l);
        };
        return r;
    });
    start();
    cpuBindInfoList list{0, nullptr};
    ASSERT_EQ(2, nq_cpubindinfo(CPUBIND_ROLE_ROQ, &list)) << nqerrno;
    EXPECT_EQ(3, list.entries[0].role);  // the role asked for reached the daemon
    EXPECT_EQ(5, list.entries[1].tag);
    EXPECT_EQ(7, list.entries[1].cpus[0]);
    EXPECT_FALSE(daemon.requests(ROQ_CPUBIND_INFO_REQ)[0].tcp);
    XDR xdrs;
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    xdr_cpuBindInfoList(&xdrs, &list);
    xdr_destroy(&xdrs);
    EXPECT_EQ(-1, nq_cpubindinfo(CPUBIND_ROLE_ROQ, nullptr));
}

TEST(CpuBindEnv, VariableTable) {
    struct {
        int role, tag;
        const char* name;
    } rows[] = {
        {1, 0, "MORVD_MAIN"},
        {1, 1, "MORVD_ESTDRV"},
        {1, 2, "MORVD_CONN"},
        {1, 3, "MORVD_LOG"},
        {1, 6, "MORVD_OTHER"},
        {2, 0, "MORVSD_MAIN"},
        {2, 4, "MORVSD_ESTIMATOR"},
        {2, 6, "MORVSD_OTHER"},
        {3, 0, "ROQ_MAIN"},
        {3, 5, "ROQ_UDP"},
        {3, 6, "ROQ_OTHER"},
        {2, 1, nullptr},
        {3, 4, nullptr},
        {1, 5, nullptr},
        {4, 0, nullptr},
    };
    for (const auto& r : rows) {
        const char* got = cpuBindEnvName_(r.role, r.tag);
        if (r.name == nullptr)
            EXPECT_EQ(nullptr, got) << r.role << "/" << r.tag;
        else
            EXPECT_STREQ(r.name, got) << r.role << "/" << r.tag;
    }
}

TEST(CpuBindEnv, EntriesBecomeVariables) {
    for (const char* v : {"ROQ_UDP", "ROQ_MAIN", "MORVD_MAIN", "MORVSD_MAIN", "MORVSD_ESTIMATOR",
                          "NQX_INTELLIGENT_CPU_BIND_ENABLED"})
        unsetenv(v);
    int32_t c45[] = {4, 5}, c0123[] = {0, 1, 2, 3}, c7[] = {7}, c1[] = {1};
    cpuBindInfo e[] = {
        {3, 5, 2, c45},     {1, 0, 4, c0123},
        {3, 0, 0, nullptr}, {2, 1, 1, c7},  // unknown tag of a known role: logged, nothing set
        {4, 0, 1, c1},                      // another role: passed over
    };
    cpuBindInfoList list{5, e};
    nq_openlog("topoquery", nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
    cpuBindInfo2Env(&list);
    std::string logged = testing::internal::GetCapturedStderr();
    auto env = [](const char* name) {
        const char* v = getenv(name);
        return v != nullptr ? std::string(v) : std::string("<unset>");
    };
    EXPECT_EQ("4 5", env("ROQ_UDP"));
    EXPECT_EQ("0 1 2 3", env("MORVD_MAIN"));
    EXPECT_EQ("", env("ROQ_MAIN"));
    EXPECT_EQ("<unset>", env("MORVSD_MAIN"));
    EXPECT_EQ("<unset>", env("MORVSD_ESTIMATOR"));
    EXPECT_EQ("Y", env("NQX_INTELLIGENT_CPU_BIND_ENABLED"));
    EXPECT_NE(std::string::npos, logged.find("cpuBindInfo2Env: Unknown thread/process tag <1>"))
        << logged;
    EXPECT_EQ(std::string::npos, logged.find("tag <0>")) << logged;

    // An empty list still switches the binding on.
    unsetenv("NQX_INTELLIGENT_CPU_BIND_ENABLED");
    cpuBindInfoList none{0, nullptr};
    cpuBindInfo2Env(&none);
    EXPECT_EQ("Y", env("NQX_INTELLIGENT_CPU_BIND_ENABLED"));
}

}  // namespace
