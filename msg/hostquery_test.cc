// Host and resource query calls against a stand-in daemon on loopback:
// the names a request carries (official names, clusters, host@cluster,
// unknown names skipped or refused), the road of the request (the master
// over TCP after asking for the master, or the local daemon over UDP), the
// records built from the reply (names by bit, unknown type and model
// indices, trees, addresses), the shortcuts, the model cpu factor, the
// shared configuration with its dynamic resources and the shared-resource
// information.
#include "msg/hostquery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/rec_place.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "msg/testsupport/fakeroqd.h"
#include "msg/testsupport/queryenv.h"
#include "msg/xdrutil.h"
#include "util/errors.h"

using fakeroqd::Reply;
using fakeroqd::Request;

namespace {

// ---- What the stand-in master knows ---------------------------------------

struct FakeHost {
    std::string name;
    int type;
    int model;
    int flags;
    std::string addr;
    std::vector<int> resBits;   // bits of the resource bitmap
    std::vector<int> dresBits;  // bits of the "!" bitmap
    bool tree = false;
};

char kLinux[] = "linux", kGpu[] = "gpu", kFs[] = "fs";
char* kResNames[] = {kLinux, kGpu, kFs};
char kX86[] = "X86_64", kArm[] = "ARM", kXeon[] = "Xeon", kEpyc[] = "Epyc";

std::vector<FakeHost> cluster() {
    return {
        {"hosta", 0, 0, 1, "127.0.0.1", {0, 1}, {1}, true},
        {"hostb", 1, 1, 9, "127.0.0.2", {0, 2}, {}, false},
        {"hostc", 0, 1, 0, "127.0.0.3", {}, {}, false},
    };
}

// Encodes a host-information reply for the hosts.
int encodeHostInfo(XDR* xdrs, const std::vector<FakeHost>& hosts) {
    shortInfo tables;
    memset(&tables, 0, sizeof tables);
    tables.nRes = 3;
    tables.resName = kResNames;
    tables.nTypes = 2;
    tables.hostTypes[0] = kX86;
    tables.hostTypes[1] = kArm;
    tables.nModels = 2;
    tables.hostModels[0] = kXeon;
    tables.hostModels[1] = kEpyc;
    tables.cpuFactors[0] = 10.0f;
    tables.cpuFactors[1] = 20.5f;
    std::vector<hostInfoEnt> ents(hosts.size());
    std::vector<std::vector<int32_t>> maps(hosts.size() * 2, std::vector<int32_t>(1, 0));
    float thresholds[2] = {0.5f, 3.5f};
    static char windows[] = "8:00-18:00";
    std::vector<xtree> trees(hosts.size());
    for (size_t i = 0; i < hosts.size(); i++) {
        const FakeHost& h = hosts[i];
        hostInfoEnt& e = ents[i];
        memset(&e, 0, sizeof e);
        snprintf(e.hostName, sizeof e.hostName, "%s", h.name.c_str());
        e.hostType = h.type;
        e.hostModel = h.model;
        e.maxCpus = 4 + static_cast<int>(i);
        e.maxMem = 1024;
        e.maxSwap = 2048;
        e.maxTmp = 100;
        e.nDisks = 1;
        e.flags = h.flags;
        e.rexPriority = 7;
        e.windows = h.name == "hosta" ? windows : nullptr;
        e.busyThreshold = thresholds;
        for (int b : h.resBits)
            maps[2 * i][0] |= 1 << b;
        for (int b : h.dresBits)
            maps[2 * i + 1][0] |= 1 << b;
        e.nRes = h.resBits.empty() ? 0 : 1;
        e.resClass = h.resBits.empty() ? 0x5 : 0;  // linux and fs by the old word
        e.resBitMaps = maps[2 * i].data();
        e.DResBitMaps = maps[2 * i + 1].data();
        e.attr = 0x10;
        e.procValue = 2;
        e.coresExtra = 8;
        sockaddr_pton(reinterpret_cast<struct sockaddr*>(&e.addr), h.addr.c_str());
        e.pprocs = 1;
        e.cores = 8;
        e.threads = 16;
        e.joinTime = 1700000000 + static_cast<int64_t>(i);
        xtree_init(&trees[i]);
        if (h.tree) {
            trees[i].type = 1;
            trees[i].index = 0;
            xtree* child = nullptr;
            xtree_addChild(&trees[i], &child);
            child->type = 3;
            child->index = 1;
            e.topology = &trees[i];
        }
    }
    hostInfoRec rec;
    rec.numHosts = static_cast<int32_t>(hosts.size());
    rec.nIndx = 2;
    rec.nameTables = &tables;
    rec.hostMatrix = ents.data();
    int ok = xdr_hostInfoRec(xdrs, &rec, nullptr);
    for (xtree& t : trees)
        xtree_clear(&t);
    return ok;
}

// The names a host-information request carries, after the requester's.
struct SeenRequest {
    int selection = -1;
    int options = 0;
    std::string resReq;
    std::vector<std::string> names;
};

SeenRequest decodeDecision(const Request& r) {
    SeenRequest out;
    decisionReq req;
    memset(&req, 0, sizeof req);
    ZEBHeader hdr = r.hdr;
    if (fakeroqd::decodeBody(r, [&](XDR* x) { return xdr_decisionReq(x, &req, &hdr); })) {
        out.selection = req.selection;
        out.options = req.options;
        out.resReq = req.resReq ? req.resReq : "";
        for (int i = 0; i < req.numNames; i++)
            out.names.push_back(req.names[i]);
    }
    runXdrFree_(xdrCoder_<&xdr_decisionReq>, &req, &hdr);
    return out;
}

// The stand-in master: answers the master's identity, the cluster names
// and host information for the names asked (all hosts for none).
class HostQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon.on(ROQ_GET_MASTINFO, [this](const Request&) {
            Reply r;
            int port = daemon.port();
            r.body = [port](XDR* x) {
                masterInfo m;
                memset(&m, 0, sizeof m);
                snprintf(m.hostName, sizeof m.hostName, "hosta");
                m.addr = htonl(0x7F000001);
                m.portno = htons(static_cast<uint16_t>(port));
                return xdr_masterInfo(x, &m);
            };
            return r;
        });
        daemon.on(ROQ_GET_CLUSNAMES, [](const Request&) {
            Reply r;
            r.body = [](XDR* x) {
                static char name[] = "clus1";
                char* names[] = {name};
                clusterList l{1, names};
                return xdr_clusterList(x, &l);
            };
            return r;
        });
        daemon.on(ROQ_GET_HOSTINFO, [this](const Request& req) {
            Reply r;
            if (hostInfoCode != 1) {
                r.code = hostInfoCode;
                return r;
            }
            if (garbleHostInfo) {
                r.body = [](XDR* x) {
                    int32_t words[] = {5, 2};  // five hosts announced, nothing follows
                    return xdr_int(x, &words[0]) && xdr_int(x, &words[1]);
                };
                return r;
            }
            SeenRequest seen = decodeDecision(req);
            std::vector<FakeHost> hosts;
            for (const FakeHost& h : cluster()) {
                bool asked = seen.names.size() <= 1;
                for (size_t i = 1; i < seen.names.size(); i++)
                    asked = asked || seen.names[i] == h.name || seen.names[i] == "clus1";
                if (asked)
                    hosts.push_back(h);
            }
            if (extraHost)
                hosts.push_back({"hostc", 5, 1026, 1, "127.0.0.3", {}, {}, false});
            r.body = [hosts](XDR* x) { return encodeHostInfo(x, hosts); };
            return r;
        });
    }
    void start() {
        daemon.start();
        std::string why;
        ASSERT_TRUE(env.setUp(daemon, &why)) << why;
    }
    void TearDown() override {
        resetHostQueryForTest_();
        resetResQueryForTest_();
    }

    fakeroqd::Daemon daemon;
    queryenv::Env env;
    int hostInfoCode = 1;
    bool garbleHostInfo = false;
    bool extraHost = false;
};

std::vector<std::string> namesOf(char** names, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(names[i]);
    return out;
}

TEST_F(HostQuery, NamedHostsFromTheMasterOverTcp) {
    start();
    char a[] = "hosta", b[] = "HOSTB";
    char* names[] = {a, b};
    int count = -1;
    nqHostInfo* info = nq_gethostinfo("select[gpu]", &count, names, 2, 0);
    ASSERT_NE(nullptr, info) << nqerrno;
    ASSERT_EQ(2, count);

    // The master was asked who it is over UDP, then the question went over TCP.
    auto asked = daemon.requests(ROQ_GET_HOSTINFO);
    ASSERT_EQ(1u, asked.size());
    EXPECT_TRUE(asked[0].tcp);
    ASSERT_FALSE(daemon.requests(ROQ_GET_MASTINFO).empty());
    EXPECT_FALSE(daemon.requests(ROQ_GET_MASTINFO)[0].tcp);
    SeenRequest seen = decodeDecision(asked[0]);
    EXPECT_EQ(DECISION_FROM_NAMES, seen.selection);
    EXPECT_EQ("select[gpu]", seen.resReq);
    EXPECT_EQ((std::vector<std::string>{"hosta", "hosta", "hostb"}), seen.names);

    const nqHostInfo& ha = info[0];
    EXPECT_STREQ("hosta", ha.hostName);
    EXPECT_STREQ("X86_64", ha.hostType);
    EXPECT_STREQ("Xeon", ha.hostModel);
    EXPECT_FLOAT_EQ(10.0f, ha.cpuFactor);
    EXPECT_EQ((std::vector<std::string>{"linux", "gpu"}), namesOf(ha.resources, ha.nRes));
    EXPECT_EQ((std::vector<std::string>{"gpu"}), namesOf(ha.DResources, ha.nDRes));
    EXPECT_STREQ("8:00-18:00", ha.windows);
    ASSERT_EQ(2, ha.numIndx);
    EXPECT_FLOAT_EQ(3.5f, ha.busyThreshold[1]);
    EXPECT_EQ(1, ha.isServer);
    EXPECT_STREQ("127.0.0.1", ha.address);
    EXPECT_EQ(4, ha.maxCpus);
    EXPECT_EQ(1024, ha.maxMem);
    EXPECT_EQ(7, ha.rexPriority);
    EXPECT_EQ(0x10, ha.attr);
    EXPECT_EQ(16, ha.threads);
    EXPECT_EQ(1700000000, ha.joinTime);
    ASSERT_NE(nullptr, ha.topology);
    EXPECT_EQ(1, ha.topology->type);
    EXPECT_EQ(1, ha.topology->children.count);

    const nqHostInfo& hb = info[1];
    EXPECT_STREQ("ARM", hb.hostType);
    EXPECT_STREQ("Epyc", hb.hostModel);
    EXPECT_FLOAT_EQ(20.5f, hb.cpuFactor);
    EXPECT_EQ(2, hb.isServer);  // flag bit 3: a dynamic server
    EXPECT_STREQ("-", hb.windows);
    EXPECT_EQ(nullptr, hb.topology);
    EXPECT_EQ((std::vector<std::string>{"linux", "fs"}), namesOf(hb.resources, hb.nRes));
    EXPECT_EQ(0, hb.nDRes);
}

TEST_F(HostQuery, NoNamesAsksForEveryHostAndOldResourceWord) {
    start();
    int count = 0;
    nqHostInfo* info = nq_gethostinfo(nullptr, &count, nullptr, 0, 0);
    ASSERT_NE(nullptr, info) << nqerrno;
    ASSERT_EQ(3, count);
    SeenRequest seen = decodeDecision(daemon.requests(ROQ_GET_HOSTINFO)[0]);
    EXPECT_EQ(DECISION_ALL_ELIGIBLE, seen.selection);
    EXPECT_EQ(" ", seen.resReq);
    EXPECT_EQ((std::vector<std::string>{"hosta"}), seen.names);
    // hostc has no bitmap: its resources come from the 32-bit word.
    EXPECT_EQ((std::vector<std::string>{"linux", "fs"}), namesOf(info[2].resources, info[2].nRes));
    EXPECT_EQ(0, info[2].isServer);

    // A host whose type and model the name tables do not hold.
    extraHost = true;
    info = nq_gethostinfo(nullptr, &count, nullptr, 0, 0);
    ASSERT_NE(nullptr, info) << nqerrno;
    ASSERT_EQ(4, count);
    EXPECT_STREQ("unknown", info[3].hostType);
    EXPECT_STREQ("unknown", info[3].hostModel);
    EXPECT_FLOAT_EQ(1.0f, info[3].cpuFactor);
}

TEST_F(HostQuery, UnknownNameRefusedOrSkipped) {
    start();
    char a[] = "hostb", bad[] = "nosuchhost";
    char* names[] = {bad, a};
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, names, 2, 0));
    EXPECT_EQ(NQE_BAD_HOSTNAME, nqerrno);
    EXPECT_TRUE(daemon.requests(ROQ_GET_HOSTINFO).empty());

    testing::internal::CaptureStderr();
    int count = 0;
    nqHostInfo* info = nq_gethostinfo(nullptr, &count, names, 2, NQ_HINFO_SKIP_UNKNOWN);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, info) << nqerrno;
    EXPECT_EQ("nosuchhost: unknown host name.\n", err);
    ASSERT_EQ(1, count);
    EXPECT_STREQ("hostb", info[0].hostName);

    // Nothing left once every name is skipped.
    char* only[] = {bad};
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, only, 1, NQ_HINFO_SKIP_UNKNOWN));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(NQE_BAD_HOSTNAME, nqerrno);
}

TEST_F(HostQuery, ClustersHostAtClusterAndBadArguments) {
    start();
    char clus[] = "clus1", hostAt[] = "hostb@clus1", badAt[] = "hostb@nocluster";
    char* names[] = {clus, hostAt};
    ASSERT_NE(nullptr, nq_gethostinfo(nullptr, nullptr, names, 2, 0)) << nqerrno;
    SeenRequest seen = decodeDecision(daemon.requests(ROQ_GET_HOSTINFO)[0]);
    EXPECT_EQ((std::vector<std::string>{"hosta", "clus1", "hostb@clus1"}), seen.names);

    char* bad[] = {badAt};
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, bad, 1, 0));
    EXPECT_EQ(NQE_BAD_CLUSTER, nqerrno);
    char* nullName[] = {nullptr};
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, nullName, 1, 0));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, nullptr, 2, 0));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);

    // A condensed range the expansion refuses is printed with its error.
    char range[] = "node[3-1]";
    char* ranged[] = {range};
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, ranged, 1, 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, err.find("node[3-1]: ")) << err;
    EXPECT_EQ(1u, daemon.requests(ROQ_GET_HOSTINFO).size());
}

TEST_F(HostQuery, LocalHostOnlyOptionAsksTheLocalDaemon) {
    start();
    char me[] = "hosta", other[] = "hostb";
    char* names[] = {me};
    int count = 0;
    nqHostInfo* info = nq_gethostinfo(nullptr, &count, names, 1, NQ_HINFO_LOCAL_DAEMON | 0x100);
    ASSERT_NE(nullptr, info) << nqerrno;
    EXPECT_EQ(1, count);
    auto asked = daemon.requests(ROQ_GET_HOSTINFO);
    ASSERT_EQ(1u, asked.size());
    EXPECT_FALSE(asked[0].tcp);  // the local daemon, by datagram
    EXPECT_TRUE(daemon.requests(ROQ_GET_MASTINFO).empty());
    EXPECT_EQ(0x100, decodeDecision(asked[0]).options);  // the bit is not sent

    char* two[] = {me, other};
    char* notMe[] = {other};
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, notMe, 1, NQ_HINFO_LOCAL_DAEMON));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, two, 2, NQ_HINFO_LOCAL_DAEMON));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, nullptr, 0, NQ_HINFO_LOCAL_DAEMON));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);
    EXPECT_EQ(1u, daemon.requests(ROQ_GET_HOSTINFO).size());
}

TEST_F(HostQuery, ShortcutsTypeModelAndCpuFactorOfTwoHosts) {
    start();
    float* fa = nq_hostcpufactor("hosta");
    ASSERT_NE(nullptr, fa) << nqerrno;
    EXPECT_FLOAT_EQ(10.0f, *fa);
    float* fb = nq_hostcpufactor("hostb");
    ASSERT_NE(nullptr, fb) << nqerrno;
    EXPECT_FLOAT_EQ(20.5f, *fb);
    EXPECT_STREQ("ARM", nq_gethosttype("hostb"));
    EXPECT_STREQ("Xeon", nq_hostmodelname(nullptr));  // the local host
    EXPECT_STREQ("hosta",
                 decodeDecision(daemon.requests(ROQ_GET_HOSTINFO).back()).names[1].c_str());

    float f = -1;
    EXPECT_EQ(0, nq_hostcpufactor2("hostb", &f));
    EXPECT_FLOAT_EQ(20.5f, f);
    EXPECT_EQ(-1, nq_hostcpufactor2("nosuchhost", &f));
    EXPECT_EQ(0.0f, f);
    EXPECT_EQ(NQE_BAD_HOSTNAME, nqerrno);
    extraHost = true;  // the name stands for two hosts now
    EXPECT_EQ(-2, nq_hostcpufactor2("hosta", &f));
    EXPECT_EQ(0.0f, f);
    EXPECT_EQ(nullptr, nq_hostcpufactor("nosuchhost"));
}

TEST_F(HostQuery, FailuresKeepThePreviousResultReadable) {
    start();
    char b[] = "hostb";
    char* names[] = {b};
    nqHostInfo* first = nq_gethostinfo(nullptr, nullptr, names, 1, 0);
    ASSERT_NE(nullptr, first) << nqerrno;
    garbleHostInfo = true;
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, names, 1, 0));
    EXPECT_EQ(NQE_BAD_XDR, nqerrno);
    garbleHostInfo = false;
    hostInfoCode = 11;  // the master refuses the host
    EXPECT_EQ(nullptr, nq_gethostinfo(nullptr, nullptr, names, 1, 0));
    EXPECT_EQ(NQE_BAD_HOST, nqerrno);
    // Everything the first result points to is still there (ASan watches).
    EXPECT_STREQ("ARM", first->hostType);
    EXPECT_STREQ("-", first->windows);
    EXPECT_FLOAT_EQ(0.5f, first->busyThreshold[0]);
    EXPECT_EQ((std::vector<std::string>{"linux", "fs"}), namesOf(first->resources, first->nRes));
}

// ---- Records from a reply, without a daemon --------------------------------

TEST(HostInfoToApi, IndicesOutsideTheNameTablesAreUnknown) {
    shortInfo tables;
    memset(&tables, 0, sizeof tables);
    tables.nRes = 2;  // fewer names than the bitmap's bits
    tables.resName = kResNames;
    tables.nTypes = 2;
    tables.hostTypes[0] = kX86;
    tables.hostTypes[1] = kArm;
    tables.nModels = 2;
    tables.hostModels[0] = kXeon;
    tables.hostModels[1] = kEpyc;
    tables.cpuFactors[0] = 10.0f;
    tables.cpuFactors[1] = 20.5f;
    struct {
        int type, model;
        const char* typeName;
        const char* modelName;
        float factor;
    } cases[] = {
        {1, 1, "ARM", "Epyc", 20.5f},          {128, 0, "unknown", "Xeon", 10.0f},
        {2, 1026, "unknown", "unknown", 1.0f}, {-1, 2, "unknown", "unknown", 1.0f},
        {0, 1025, "X86_64", "unknown", 1.0f},  {127, -5, "unknown", "unknown", 1.0f},
    };
    const int n = sizeof cases / sizeof cases[0];
    std::vector<hostInfoEnt> ents(n);
    int32_t allBits[2] = {-1, -1};  // every bit of two words set
    for (int i = 0; i < n; i++) {
        memset(&ents[i], 0, sizeof ents[i]);
        snprintf(ents[i].hostName, sizeof ents[i].hostName, "h%d", i);
        ents[i].hostType = cases[i].type;
        ents[i].hostModel = cases[i].model;
        ents[i].nRes = 2;
        ents[i].resBitMaps = allBits;
        ents[i].DResBitMaps = allBits;
    }
    hostInfoRec rec{n, 0, &tables, ents.data()};
    nqHostInfo* info = hostInfoToApi_(&rec);
    ASSERT_NE(nullptr, info);
    for (int i = 0; i < n; i++) {
        EXPECT_STREQ(cases[i].typeName, info[i].hostType) << i;
        EXPECT_STREQ(cases[i].modelName, info[i].hostModel) << i;
        EXPECT_FLOAT_EQ(cases[i].factor, info[i].cpuFactor) << i;
        // The bit walk stops at the tables' two names.
        EXPECT_EQ((std::vector<std::string>{"linux", "gpu"}),
                  namesOf(info[i].resources, info[i].nRes));
        EXPECT_EQ(2, info[i].nDRes);
    }
    resetHostQueryForTest_();
}

// ---- Model cpu factor, shared configuration, shared resources ---------------

class ResQuery : public HostQuery {};

TEST_F(ResQuery, ModelCpuFactor) {
    daemon.on(ROQ_GET_CPUF, [](const Request& req) {
        char name[NQ_NAME_LEN] = "";
        xdrSizedString s{name, sizeof name};
        fakeroqd::decodeBody(req, [&](XDR* x) { return xdr_sizedString_(x, &s); });
        Reply r;
        if (strcmp(name, "Epyc") != 0) {
            r.code = 12;  // unknown model
            return r;
        }
        r.body = [](XDR* x) {
            float f = 20.5f;
            return xdr_float(x, &f);
        };
        return r;
    });
    start();
    float* f = nq_modelcpufactor("Epyc");
    ASSERT_NE(nullptr, f) << nqerrno;
    EXPECT_FLOAT_EQ(20.5f, *f);
    EXPECT_EQ(nullptr, nq_modelcpufactor("Pentium"));
    EXPECT_EQ(NQE_UNKNOWN_MODEL, nqerrno);
    f = nq_modelcpufactor(nullptr);  // the local host's model
    ASSERT_NE(nullptr, f) << nqerrno;
    EXPECT_FLOAT_EQ(10.0f, *f);
}

TEST_F(ResQuery, SharedConfigurationAndDynamicResources) {
    daemon.on(ROQ_GET_INFO, [](const Request&) {
        Reply r;
        r.body = [](XDR* x) {
            static sharedInfo info;
            memset(&info, 0, sizeof info);
            resourceDef defs[4];
            memset(defs, 0, sizeof defs);
            const char* names[] = {"r15s", "gpu", "scratch", "licence"};
            int flags[] = {0x7, 0x6, 0x4, 0xA};
            for (int i = 0; i < 4; i++) {
                snprintf(defs[i].name, sizeof defs[i].name, "%s", names[i]);
                defs[i].flags = flags[i];
            }
            info.nRes = 4;
            info.resTable = defs;
            info.nTypes = 1;
            snprintf(info.hostTypes[0], NQ_NAME_LEN, "X86_64");
            info.nModels = 1;
            snprintf(info.hostModels[0], NQ_NAME_LEN, "Xeon");
            info.cpuFactor[0] = 10.0f;
            info.numIndx = 11;
            return xdr_sharedInfo(x, &info, nullptr);
        };
        return r;
    });
    start();
    sharedInfo* info = nq_sharedconfinfo();
    ASSERT_NE(nullptr, info) << nqerrno;
    EXPECT_EQ(4, info->nRes);
    EXPECT_STREQ("Xeon", info->hostModels[0]);
    EXPECT_TRUE(daemon.requests(ROQ_GET_INFO)[0].tcp);

    resourceDef** dyn = nq_dynamicresources(info);
    ASSERT_NE(nullptr, dyn);
    std::vector<std::string> got;
    for (int i = 0; dyn[i] != nullptr; i++)
        got.push_back(dyn[i]->name);
    EXPECT_EQ((std::vector<std::string>{"r15s", "gpu"}), got);

    dyn = nq_dynamicresources(nullptr);  // asks again
    ASSERT_NE(nullptr, dyn);
    EXPECT_STREQ("gpu", dyn[1]->name);
    EXPECT_EQ(nullptr, dyn[2]);
    EXPECT_EQ(2u, daemon.requests(ROQ_GET_INFO).size());
}

TEST_F(ResQuery, SharedResourceInformation) {
    daemon.on(ROQ_GET_RESOUINFO, [](const Request& req) {
        resourceInfoReq in;
        memset(&in, 0, sizeof in);
        ZEBHeader hdr = req.hdr;
        fakeroqd::decodeBody(req, [&](XDR* x) { return xdr_resourceInfoReq(x, &in, &hdr); });
        std::string first = in.numResources > 0 ? in.resourceNames[0] : "?";
        std::string host = in.hostName ? in.hostName : "?";
        int options = in.options;
        runXdrFree_(xdrCoder_<&xdr_resourceInfoReq>, &in, &hdr);
        Reply r;
        r.body = [first, host, options](XDR* x) {
            // The reply echoes what was asked, as "name/host/options".
            std::string echo = first + "/" + host + "/" + std::to_string(options);
            static char hostName[] = "hostb";
            char* hosts[] = {hostName};
            resourceInstanceEnt inst{const_cast<char*>("4"), 1, hosts};
            resourceInfoEnt ent{const_cast<char*>(echo.c_str()), 1, &inst};
            resourceInfoReply rep{1, &ent, 0};
            return xdr_resourceInfoReply(x, &rep, nullptr);
        };
        return r;
    });
    start();
    char gpu[] = "gpu";
    char* names[] = {gpu};
    int count = 1;
    resourceInfoEnt* res = nq_sharedresourceinfo(names, &count, "hostb", 3);
    ASSERT_NE(nullptr, res) << nqerrno;
    EXPECT_EQ(1, count);
    EXPECT_STREQ("gpu/hostb/3", res[0].resourceName);
    ASSERT_EQ(1, res[0].nInstances);
    EXPECT_STREQ("4", res[0].instances[0].value);
    EXPECT_TRUE(daemon.requests(ROQ_GET_RESOUINFO)[0].tcp);

    count = 0;  // every resource, every host
    res = nq_sharedresourceinfo(nullptr, &count, nullptr, 0);
    ASSERT_NE(nullptr, res) << nqerrno;
    EXPECT_STREQ("/ /0", res[0].resourceName);
}

TEST_F(ResQuery, SharedResourceArgumentsRefused) {
    start();
    std::string longName(39, 'r');
    char ok1[] = "gpu", ok2[] = "fs";
    char* names[] = {ok1, ok2, &longName[0]};
    int count = 3;
    EXPECT_EQ(nullptr, nq_sharedresourceinfo(names, &count, nullptr, 0));
    EXPECT_EQ(NQE_BAD_RESOURCE, nqerrno);
    EXPECT_EQ(2, count);  // the position of the refused name

    std::string fits(38, 'r');
    names[2] = &fits[0];
    count = 3;
    char* withNull[] = {ok1, nullptr};
    struct {
        char** names;
        int* count;
        int countValue;
        const char* host;
        int code;
    } cases[] = {
        {names, nullptr, 0, nullptr, NQE_BAD_ARGS},
        {names, &count, -1, nullptr, NQE_BAD_ARGS},
        {nullptr, &count, 2, nullptr, NQE_BAD_ARGS},
        {withNull, &count, 2, nullptr, NQE_BAD_RESOURCE},
        {names, &count, 3, "nosuchhost", NQE_BAD_HOSTNAME},
        {names, &count, 3, "h234567890123456789012345678901234567890123456789012345678901234",
         NQE_BAD_HOSTNAME},
    };
    for (const auto& c : cases) {
        count = c.countValue;
        nqerrno = 0;
        EXPECT_EQ(nullptr, nq_sharedresourceinfo(c.names, c.count, c.host, 0));
        EXPECT_EQ(c.code, nqerrno) << c.countValue << " " << (c.host ? c.host : "-");
    }
    EXPECT_TRUE(daemon.requests(ROQ_GET_RESOUINFO).empty());
}

}  // namespace
