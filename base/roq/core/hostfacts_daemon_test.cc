// What the master knows of a host's facts: a host whose Host line leaves
// the model and type empty is known by its own architecture, a master
// candidate (the master itself included) as well as a host that is none;
// a dynamic host's flags follow the resources of its latest join.  Real
// daemons, each host in a network
// namespace of its own (testutil::NsCluster); the host information comes
// through the library's query call, as any program asks it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/conf/hostarch.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "msg/hostquery.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

// Named, so that the build's merged sources keep these helpers apart.
namespace hostfacts {
namespace {

using testutil::NsCluster;
using testutil::startFirst;

// What the master's host information says of a host.
struct Facts {
    std::string type, model;
    float cpuFactor = 0;
    int attr = 0;  // its host flags
    bool found = false;
};

Facts factsOf(NsCluster& c, int asker, const std::string& host) {
    std::istringstream in(c.onNode(asker, [&]() -> std::string {
        std::string name = host;
        char* names[] = {&name[0]};
        int count = 0;
        nqHostInfo* h = nq_gethostinfo(nullptr, &count, names, 1, 0);
        if (h == nullptr)
            return "";
        for (int k = 0; k < count; k++)
            if (host == h[k].hostName) {
                std::ostringstream out;
                out << h[k].hostType << " " << h[k].hostModel << " " << h[k].cpuFactor << " "
                    << h[k].attr;
                return out.str();
            }
        return "";
    }));
    Facts f;
    f.found = static_cast<bool>(in >> f.type >> f.model >> f.cpuFactor >> f.attr);
    return f;
}

// Two master candidates and a host that is none, every Host line with
// "!" for the model and the type; the shared file has a model for this
// machine's architecture besides X64.
TEST(HostFactsDaemons, ACandidateWithoutAModelTakesItsArchitecturesModel) {
    const std::string arch = getLocalHostArch();
    if (arch.empty())
        GTEST_SKIP() << "no architecture text for this processor";
    NsCluster c(3, testutil::kShortParams, 2);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    const std::string file = c.confDir() + "/nqx.cluster.ns1";
    std::string text = testutil::readFile(file);
    for (const char* name : {"rqnode1", "rqnode2", "rqnode3"}) {
        const std::string line = std::string(name) + " X64 NTX64 1 (linux)";
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, line.size(), std::string(name) + " ! ! 1 (linux)");
    }
    testutil::writeFile(file, text);
    const std::string shared = c.confDir() + "/nqx.shared";
    text = testutil::readFile(shared);
    const std::string x64 = "X64 60 (EM64T_2400_IntelRXeon)\n";
    const size_t at = text.find(x64);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + x64.size(), "HERE 42 (" + arch + ")\n");
    testutil::writeFile(shared, text);
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 3));

    // The host that is no candidate reports its architecture, which the
    // master maps to the model; the candidates run on the same machine.
    for (const char* name : {"rqnode3", "rqnode1", "rqnode2"}) {
        SCOPED_TRACE(name);
        Facts f;
        ASSERT_GE(NsCluster::waitUntil(10 * testutil::kExchMs,
                                       [&] {
                                           f = factsOf(c, 0, name);
                                           return f.found && f.model == "HERE";
                                       }),
                  0)
            << f.model << " " << f.cpuFactor << "\n"
            << c.log(0);
        EXPECT_EQ(f.type, "NTX64");
        EXPECT_EQ(f.cpuFactor, 42.0f);
    }
}

// The join request of node i's host as its daemon sends it, with the
// given resources, to the master (node 0) alone: the answer's code, 0
// when none came within 5 s.
int joinWith(NsCluster& c, int i, const std::vector<std::string>& resources) {
    std::vector<std::string> k = {"model", "type", "server"}, v = {"X64", "NTX64", "1"};
    for (const std::string& r : resources) {
        k.push_back("resource");
        v.push_back(r);
    }
    std::vector<char*> keys, values;
    for (size_t j = 0; j < k.size(); j++) {
        keys.push_back(&k[j][0]);
        values.push_back(&v[j][0]);
    }
    std::string name = c.node(i).name;
    hostAddReq req = {&name[0], static_cast<int>(keys.size()), keys.data(), values.data()};
    const std::vector<char> body =
        testutil::encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &req); });
    return testutil::askFromReserved(c, i, 0, ROQ_ADD_HOST, body);
}

// A dynamic host joins again and again with other resources: after each
// join its provisioning flags (0x20 for "vrhost", 0x40 for "jobvm", none
// for both) are those its resources give, as at a first join; the
// master, started again, reads the host back with the same flags.
TEST(HostFactsDaemons, ADynamicHostsFlagsFollowItsResources) {
    NsCluster c(3, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n", 1,
                "NQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(2);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    const std::string shared = c.confDir() + "/nqx.shared";
    std::string text = testutil::readFile(shared);
    const std::string linuxRow = "linux Boolean - - (Linux)\n";
    const size_t at = text.find(linuxRow);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + linuxRow.size(),
                "vrhost Boolean - - (Provisioning server)\njobvm Boolean - - (Job machine)\n");
    testutil::writeFile(shared, text);
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 1));

    const int kFlags = HFLAG_VRHOST | HFLAG_JOBVM;
    struct Join {
        std::vector<std::string> resources;
        int flags;
    } joins[] = {
        {{}, 0},        {{"jobvm"}, HFLAG_JOBVM}, {{"vrhost"}, HFLAG_VRHOST},
        {{"linux"}, 0}, {{"vrhost", "jobvm"}, 0}, {{"jobvm", "linux"}, HFLAG_JOBVM},
    };
    for (const Join& j : joins) {
        std::string what;
        for (const std::string& r : j.resources)
            what += r + " ";
        SCOPED_TRACE("joined with: " + what);
        ASSERT_EQ(joinWith(c, 2, j.resources), ROQE_NO_ERR) << c.log(0);
        const Facts f = factsOf(c, 0, "rqnode3");
        ASSERT_TRUE(f.found) << c.log(0);
        EXPECT_EQ(f.attr & kFlags, j.flags) << std::hex << f.attr;
    }
    const int last = joins[sizeof joins / sizeof joins[0] - 1].flags;
    c.stop(0);
    ASSERT_TRUE(c.startServing(0));
    Facts again;
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       again = factsOf(c, 0, "rqnode3");
                                       return again.found;
                                   }),
              0)
        << c.log(0);
    EXPECT_EQ(again.attr & kFlags, last) << std::hex << again.attr;
}

}  // namespace
}  // namespace hostfacts
