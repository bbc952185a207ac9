// The cluster and master query calls against fake daemons.
#include "msg/clusquery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/clusadmin.h"
#include "msg/reqcode.h"
#include "msg/testsupport/fakeroq.h"
#include "msg/testsupport/xdrtest.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"
#include "util/procutil.h"

using fakeroq::Answer;
using fakeroq::Cluster;
using fakeroq::Daemon;
using fakeroq::Request;

namespace {

std::vector<std::string> namesOf(char** names, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(names[i]);
    return out;
}

// A reply with resources r1 r2 r3, type linux and model m1, and two
// clusters: one from a peer with bitmaps, one with masks only.
fakeroq::Bytes clusterInfoBody() {
    static char r1[] = "r1", r2[] = "r2", r3[] = "r3", linux[] = "linux", m1[] = "m1";
    static char* res[] = {r1, r2, r3};
    shortInfo si;
    memset(&si, 0, sizeof si);
    si.nRes = 3;
    si.resName = res;
    si.nTypes = 1;
    si.hostTypes[0] = linux;
    si.nModels = 1;
    si.hostModels[0] = m1;
    si.cpuFactors[0] = 1.0f;

    static uint32_t resBits[] = {0x5};  // r1, r3
    static uint32_t typeBits[] = {0x1};
    static int adminIds[] = {7};
    static char adm[] = "adm";
    static char* admins[] = {adm};
    clusterInfoEnt ents[2];
    memset(ents, 0, sizeof ents);
    strcpy(ents[0].clusterName, "clu1");
    strcpy(ents[0].masterName, "hostc");
    strcpy(ents[0].managerName, "adm");
    strcpy(ents[0].description, "first");
    ents[0].status = 1;
    ents[0].numServers = 3;
    ents[0].nAdmins = 1;
    ents[0].adminIds = adminIds;
    ents[0].admins = admins;
    ents[0].nRes = 3;
    ents[0].resBitMaps = resBits;
    ents[0].nTypes = 1;
    ents[0].hostTypeBitMaps = typeBits;
    ents[0].modelClass = 0x1;  // no model bitmap: the mask
    strcpy(ents[1].clusterName, "clu2");
    ents[1].resClass = 0x2 | 0x20;  // r2, and a bit past the names, never read
    clusterInfoReply reply{2, &si, ents};
    ZEBHeader hdr = xdrtest::header(ZEB_PROTOCOL_VERSION);
    return xdrtest::encode([&](XDR* x) { return xdr_clusterInfoReply(x, &reply, &hdr); });
}

fakeroq::Handler masterAnswering(int port) {
    return [port](const Request& r) {
        switch (r.hdr.opCode) {
            case ROQ_GET_MASTINFO:
                return std::vector<Answer>{Answer::ok(fakeroq::masterInfoBody("hostc", port))};
            case ROQ_GET_CLUSNAME:
                return std::vector<Answer>{Answer::ok(fakeroq::stringBody("clu1"))};
            case ROQ_GET_CLUSNAMES:
                return std::vector<Answer>{Answer::ok(fakeroq::clusterListBody({"clu1", "clu2"}))};
            case ROQ_GET_CLUSINFO:
                return std::vector<Answer>{Answer::ok(clusterInfoBody())};
            default:
                return std::vector<Answer>{Answer::code(7)};
        }
    };
}

struct QueryFixture : ::testing::Test {
    int port = fakeroq::privateLoopbackPort();
    Daemon master{"127.0.0.4", port, masterAnswering(port)};
    Cluster cluster{port, "NQX_MASTER_LIST=hostc\n"};
    void SetUp() override {
        ASSERT_EQ(0, cluster.status());
        setMasterSearchFromList_(1);
    }
};

}  // namespace

TEST_F(QueryFixture, ASecondClusterNameQuerySendsNothing) {
    ASSERT_STREQ("clu1", nq_getclustername()) << nqerrno;
    ASSERT_STREQ("clu1", nq_getclustername());
    EXPECT_EQ(1, master.count(ROQ_GET_CLUSNAME));
}

TEST_F(QueryFixture, MasterNameMovesTheMasterAndTcpTargets) {
    const char* name = nq_getmastername();
    ASSERT_NE(nullptr, name) << nqerrno;
    EXPECT_STREQ("hostc", name);
    struct sockaddr_storage s;
    getRoqTarget_(ROQ_TCP, &s);
    char buf[64];
    EXPECT_STREQ("127.0.0.4",
                 sockaddr_ntop(reinterpret_cast<struct sockaddr*>(&s), buf, sizeof buf, 0));

    char shortBuf[4];
    ASSERT_EQ(0, getname_(ROQ_GET_MASTINFO, shortBuf, sizeof shortBuf));
    EXPECT_STREQ("hos", shortBuf) << "cut to the buffer";
}

TEST_F(QueryFixture, AnUnknownClusterNameIsRefusedBeforeTheInformationRequest) {
    char known[] = "clu1", unknown[] = "nope", other[] = "other";
    char* names[] = {known, unknown};
    int count = -1;
    EXPECT_EQ(nullptr, nq_clusterinfo(nullptr, &count, names, 2, 0));
    EXPECT_EQ(NQE_BAD_CLUSTER, nqerrno.load());
    char* again[] = {other};
    EXPECT_EQ(nullptr, nq_clusterinfo(nullptr, &count, again, 1, 0));
    EXPECT_EQ(1, master.count(ROQ_GET_CLUSNAMES)) << "the list is fetched once";
    EXPECT_EQ(0, master.count(ROQ_GET_CLUSINFO));
    EXPECT_EQ(1, isClusterName_("clu2"));
    EXPECT_EQ(0, isClusterName_("Clu2")) << "names compare exactly";
    EXPECT_EQ(0, isClusterName_(nullptr));
}

TEST_F(QueryFixture, BadArgumentsSendNothing) {
    EXPECT_EQ(nullptr, nq_clusterinfo(nullptr, nullptr, nullptr, 1, 0));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno.load());
    char* names[] = {nullptr};
    EXPECT_EQ(nullptr, nq_clusterinfo(nullptr, nullptr, names, 1, 0));
    EXPECT_EQ(NQE_BAD_CLUSTER, nqerrno.load());
    EXPECT_TRUE(master.codes().empty());
}

TEST_F(QueryFixture, ClusterInformationOverTcp) {
    int count = -1;
    nqClusterInfo* info = nq_clusterinfo(nullptr, &count, nullptr, 0, 0);
    ASSERT_NE(nullptr, info) << nqerrno;
    ASSERT_EQ(2, count);
    EXPECT_STREQ("clu1", info[0].clusterName);
    EXPECT_STREQ("hostc", info[0].masterName);
    EXPECT_STREQ("first", info[0].description);
    EXPECT_EQ(3, info[0].numServers);
    EXPECT_EQ((std::vector<std::string>{"r1", "r3"}), namesOf(info[0].resources, info[0].nRes));
    EXPECT_EQ((std::vector<std::string>{"linux"}), namesOf(info[0].hostTypes, info[0].nTypes));
    EXPECT_EQ((std::vector<std::string>{"m1"}), namesOf(info[0].hostModels, info[0].nModels));
    ASSERT_EQ(1, info[0].nAdmins);
    EXPECT_EQ(7, info[0].adminIds[0]);
    EXPECT_STREQ("adm", info[0].admins[0]);
    EXPECT_EQ((std::vector<std::string>{"r2"}), namesOf(info[1].resources, info[1].nRes))
        << "from the mask, only bits that name a resource";
    EXPECT_EQ(0, info[1].nTypes);

    std::vector<Request> got;
    EXPECT_EQ(1, master.count(ROQ_GET_CLUSINFO));
    // A second call replaces the first answer.
    ASSERT_NE(nullptr, nq_clusterinfo("r1", &count, nullptr, 0, 0));
    EXPECT_EQ(2, master.count(ROQ_GET_CLUSINFO));
}

TEST(ClusQueryNames, BitmapAndMaskToNames) {
    char a[] = "a", b[] = "b", c[] = "c";
    char* names[] = {a, b, c};
    char** out = reinterpret_cast<char**>(0x1);
    uint32_t none[] = {0};
    EXPECT_EQ(0, resourceBitmapToNames_(&out, 0, none, names));
    EXPECT_EQ(reinterpret_cast<char**>(0x1), out) << "untouched for no bits";
    EXPECT_EQ(0, resourceBitmapToNames_(&out, 3, none, names));
    EXPECT_EQ(nullptr, out);
    uint32_t bits[] = {0x6};
    ASSERT_EQ(2, resourceBitmapToNames_(&out, 3, bits, names));
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), namesOf(out, 2));
    free(out);
    EXPECT_EQ(0, maskToNames_(&out, 0, names));
    EXPECT_EQ(nullptr, out);
    ASSERT_EQ(2, maskToNames_(&out, 0x5, names));
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), namesOf(out, 2));
    free(out);
}

TEST(ClusQueryNames, AdministratorsAreCopied) {
    int ids[] = {3, 4};
    char x[] = "x", y[] = "y";
    char* admins[] = {x, y};
    clusterInfoEnt ent;
    memset(&ent, 0, sizeof ent);
    nqClusterInfo out;
    memset(&out, 0, sizeof out);
    EXPECT_EQ(0, copyClusterAdmins_(&out, &ent));
    EXPECT_EQ(nullptr, out.admins);
    ent.nAdmins = 2;
    ent.adminIds = ids;
    ent.admins = admins;
    ASSERT_EQ(0, copyClusterAdmins_(&out, &ent));
    x[0] = 'z';
    EXPECT_STREQ("x", out.admins[0]);
    EXPECT_EQ(4, out.adminIds[1]);
    free(out.admins[0]);
    free(out.admins[1]);
    free(out.admins);
    free(out.adminIds);
}

TEST(ClusQueryMaster, AMasterAtANewAddressGetsANewChannel) {
    int port = fakeroq::privateLoopbackPort();
    // The local daemon sends master requests to hostc, but says the master
    // is now hostd when asked who it is.
    Daemon local("127.0.0.1", port, [port](const Request& r) {
        if (r.hdr.opCode == ROQ_GET_MASTINFO)
            return std::vector<Answer>{Answer::ok(fakeroq::masterInfoBody("hostd", port))};
        return std::vector<Answer>{Answer::code(2, fakeroq::masterInfoBody("hostc", port))};
    });
    auto ok = [](const Request&) { return std::vector<Answer>{Answer::ok()}; };
    Daemon c("127.0.0.4", port, ok);
    Daemon d("127.0.0.5", port, ok);
    Cluster cluster(port);  // no host list: the local daemon is asked first

    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    ASSERT_GE(roqChans_[ROQ_MASTER], 0);
    EXPECT_EQ(1, c.count(ROQ_PING));
    ASSERT_STREQ("hostd", nq_getmastername()) << nqerrno;
    EXPECT_EQ(-1, roqChans_[ROQ_MASTER]) << "the channel to the old master is closed";
    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    EXPECT_EQ(1, d.count(ROQ_PING)) << "straight to the new master";
    EXPECT_GE(roqChans_[ROQ_MASTER], 0);
    EXPECT_EQ(1, local.count(ROQ_PING));
}

// The cluster administrators as the base library's helpers see them.
TEST_F(QueryFixture, ClusterAdministratorsFromTheClusterInformation) {
    resetClusterAdmins_();
    loadClusterAdmins_();
    EXPECT_EQ(1, isClusterAdmin_("ADM")) << "letter case is ignored";
    EXPECT_EQ(0, isClusterAdmin_("CORP\\adm"));
    testutil::setParam(NQP_NQX_USER_DOMAIN, "CORP");
    EXPECT_EQ(1, isClusterAdmin_("CORP\\adm")) << "without the user domain";
    EXPECT_EQ(0, isClusterAdmin_("LAB\\adm"));
    testutil::setParam(NQP_NQX_USER_DOMAIN, nullptr);

    nqxAuth auth;
    memset(&auth, 0, sizeof auth);
    auth.uid = 0;
    EXPECT_EQ(1, isClusterAdminAuth_(&auth)) << "uid 0 without asking";
    EXPECT_EQ(1, master.count(ROQ_GET_CLUSINFO));
    auth.uid = 55;
    strcpy(auth.userName, "bob");
    EXPECT_EQ(0, isClusterAdminAuth_(&auth));
    strcpy(auth.userName, "adm");
    EXPECT_EQ(1, isClusterAdminAuth_(&auth));
    EXPECT_EQ(3, master.count(ROQ_GET_CLUSINFO)) << "each check reloads the list";

    // The host types cannot be had from this master: no answer is kept.
    EXPECT_EQ(0, isMasterCrossPlatform());
    EXPECT_EQ(0, isMasterCrossPlatform());
    resetClusterAdmins_();
}
