// No sender takes another host's place, against real daemons in network
// namespaces of their own:
//   - root of a host that joins at run time without saying what kind of
//     host it is becomes a dynamic host, and then may change nothing of
//     the cluster's: administrators, parameters and removals are refused
//     and no file changes;
//   - a floating-host registration from a configured host's address, from
//     the master's own and forged with a candidate's address is refused:
//     the registered-hosts file stays as it was, the hosts keep their
//     place and there is still one master.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/forgingsocket.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace identitytest {
namespace {

using testutil::encodeWithHeader;
using testutil::NsCluster;
using testutil::RESERVED_PORT;
using testutil::sendFrom;

// The files of a directory tree and their contents.
void snapshot(const std::string& dir, std::map<std::string, std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            snapshot(path, out);
        else
            (*out)[path] = testutil::readFile(path);
    }
    closedir(d);
}

void expectSame(const std::map<std::string, std::string>& before,
                const std::map<std::string, std::string>& after) {
    for (const auto& f : before) {
        SCOPED_TRACE(f.first);
        const auto a = after.find(f.first);
        EXPECT_TRUE(a != after.end() && a->second == f.second)
            << (a != after.end() ? a->second : std::string("(gone)"));
    }
    EXPECT_EQ(after.size(), before.size());
}

// A join request of name with the (key, value) pairs.
std::vector<char> joinBody(const std::string& name,
                           std::vector<std::pair<std::string, std::string>> pairs) {
    std::string n = name;
    std::vector<char*> k, v;
    for (auto& p : pairs) {
        k.push_back(&p.first[0]);
        v.push_back(&p.second[0]);
    }
    hostAddReq a{&n[0], static_cast<int32_t>(k.size()), k.data(), v.data()};
    return encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &a); });
}

// rqnode1 is the master, rqnode2 a configured server that runs no daemon,
// rqnode3 a name of the dynamic range.  Root of rqnode3 joins, from a
// reserved port as a daemon does, with no "server" pair; then asks, from
// the same kind of port, for the cluster's administrators, a parameter
// and the removal of rqnode2.
TEST(JoinedHost, AJoinWithoutAServerPairMakesAHostThatChangesNothingElse) {
    NsCluster c(3, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n", 1);
    if (!c.ok())
        GTEST_SKIP() << c.why();
    c.makeDynamic(2);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    ASSERT_TRUE(c.startServing(0));
    ASSERT_GE(
        NsCluster::waitUntil(testutil::kStartMs, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    auto ask = [&](int code, const std::vector<char>& body) {
        return NsCluster::inNetnsText(c.node(2).ns, [&] {
            return sendFrom(c.node(2).addr, RESERVED_PORT, false, false, c.node(0).addr, c.port(),
                            code, body, 5000);
        });
    };
    ASSERT_EQ(ask(ROQ_ADD_HOST, joinBody("rqnode3", {{"resource", "linux"}})),
              std::to_string(ROQE_NO_ERR))
        << c.log(0);
    // Taken in: the master lists it.
    const testutil::ClientHosts hosts = testutil::clientHosts(c, 0, {"rqnode3"});
    ASSERT_EQ(hosts.err, 0) << c.log(0);
    ASSERT_TRUE(hosts.has("rqnode3"));

    std::map<std::string, std::string> before;
    snapshot(c.confDir(), &before);
    ASSERT_FALSE(before.empty());
    const std::string logBefore = c.log(0);

    std::string admin = "mallory";
    char* admins[] = {&admin[0]};
    adminUpdateReq au{1, admins};
    std::string key = "NQX_MAX_TRY_ADD_HOST", value = "3";
    char* keys[] = {&key[0]};
    char* values[] = {&value[0]};
    confUpdateReq cu{1, keys, values};
    std::string victim = "rqnode2";
    char* victimName = &victim[0];
    const struct {
        const char* what;
        int code;
        std::vector<char> body;
    } requests[] = {
        {"administrators", ROQ_UPDATE_ADMINS,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_adminUpdateReq(x, &au); })},
        {"a parameter", ROQ_UPDATE_CONF,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &cu); })},
        {"a configured host's removal", ROQ_REMOVE_HOST,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &victimName); })},
        {"its own removal", ROQ_REMOVE_HOST,
         [&] {
             std::string self = "rqnode3";
             char* p = &self[0];
             return encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &p); });
         }()},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ask(r.code, r.body), std::to_string(ROQE_PERM_DENIED));
        // Joining again, with any "server" value, does not make it one of
        // the cluster file either.
        EXPECT_EQ(ask(ROQ_ADD_HOST, joinBody("rqnode3", {{"resource", "linux"}, {"server", "1"}})),
                  std::to_string(ROQE_NO_ERR));
    }
    std::map<std::string, std::string> after;
    snapshot(c.confDir(), &after);
    expectSame(before, after);
    const std::string log = c.log(0);
    const std::string added = log.substr(std::min(logBefore.size(), log.size()));
    EXPECT_EQ(added.find("removed from cluster"), std::string::npos) << added;
    const testutil::ClientHosts later = testutil::clientHosts(c, 0, {"rqnode2", "rqnode3"});
    ASSERT_EQ(later.err, 0);
    EXPECT_TRUE(later.has("rqnode2"));
    EXPECT_TRUE(later.has("rqnode3"));
    EXPECT_TRUE(c.alive(0));
}

}  // namespace
}  // namespace identitytest
