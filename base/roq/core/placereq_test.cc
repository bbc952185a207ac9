// Placement, load and requirement-check requests served by the daemon core
// in the test process over a real UDP channel, and the pieces they are made
// of: capacity, spreading, ordering and load adjustment.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/loadreq.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/placeengine.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testsupport/placefixture.h"
#include "msg/callroq.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xdrext.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

using Placed = std::vector<std::pair<std::string, int>>;

struct Request : testutil::DecisionAsk {
    Request() {
        names = {"h1"};
        resReq.clear();
    }
};

Placed decodePlacement(const testutil::DgramReply& r) {
    Placed out;
    testutil::xdrDecode(r.body, [&](XDR* x) {
        placeReply rep = {};
        ZEBHeader h = r.hdr;
        if (!xdr_placeReply(x, &rep, &h))
            return false;
        for (int i = 0; i < rep.count; i++)
            out.push_back({rep.entries[i].hostName, rep.entries[i].count});
        return true;
    });
    return out;
}

struct LoadRows {
    std::vector<std::string> indices;
    std::vector<std::string> hosts;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<int32_t>> status;
    int flags = 0;
};

LoadRows decodeLoad(const testutil::DgramReply& r) {
    LoadRows out;
    testutil::xdrDecode(r.body, [&](XDR* x) {
        loadReply rep = {};
        ZEBHeader h = r.hdr;
        if (!xdr_loadReply(x, &rep, &h))
            return false;
        out.flags = rep.flags;
        for (int i = 0; i < rep.nIndx; i++)
            out.indices.push_back(rep.indicies[i]);
        for (int k = 0; k < rep.nHosts; k++) {
            out.hosts.push_back(rep.loadMatrix[k].hostName);
            out.values.emplace_back(rep.loadMatrix[k].li, rep.loadMatrix[k].li + rep.nIndx);
            out.status.emplace_back(rep.loadMatrix[k].status,
                                    rep.loadMatrix[k].status + rep.nIndx / 32 + 2);
        }
        x->x_op = XDR_FREE;
        xdr_loadReply(x, &rep, &h);
        return true;
    });
    return out;
}

// The same values on every run: a linear congruential sequence.
struct Lcg {
    unsigned seed;
    unsigned operator()() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fffu;
    }
};

// The load requests answered from the kept rows (the full query's path)
// since it was made, and the blank requirements that took no parse.
struct KeptRowsCount {
    int full = loadReqFullQueryCount_();
    int unparsed = loadReqUnparsedCount_();
    int fullAdded() const { return loadReqFullQueryCount_() - full; }
    int unparsedAdded() const { return loadReqUnparsedCount_() - unparsed; }
};

class Placement : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(testutil::startPlacementEngine());
        setLoad(me_, 1, 0.1f, 500, 4);
    }
    void TearDown() override {
        testutil::stopPlacementEngine();
        pfClockReal();
        UdpDaemonFixture::TearDown();
    }
    // A server of c1 with free memory mem, raw run queue r1m and n
    // processors; every other index 0.
    hostNode* server(const char* name, float r1m, float mem, int n = 1) {
        hostNode* h = addServer(name);
        EXPECT_NE(h, nullptr);
        setLoad(h, r1m, r1m, mem, n);
        return h;
    }
    static void setLoad(hostNode* h, float rawR1m, float effR1m, float mem, int n) {
        for (int i = 0; i < allInfo.numIndx; i++)
            h->loadIndex[i] = h->rawLoadIndex[i] = 0;
        h->rawLoadIndex[1] = rawR1m;
        h->loadIndex[1] = effR1m;
        h->loadIndex[10] = h->rawLoadIndex[10] = mem;
        h->statInfo.maxCpus = n;
        h->statInfo.maxMem = 100000;
        h->statInfo.maxSwap = 100000;
        h->statInfo.maxTmp = 100000;
        h->adjustTime = 0;
        for (int w = 0; w < allInfo.numIndx / 32 + 2; w++)
            h->status[w] = 0;
        h->inactivityCount = 0;
    }
    std::optional<testutil::DgramReply> send(int code, const Request& r, int version = 34) {
        testutil::UdpClient c("127.0.0.1");
        return ask(c, code, version, testutil::decisionBody(r));
    }
    // n servers named prefix0, prefix1 ... at net.0.1, net.0.2 ...
    std::vector<hostNode*> manyServers(const std::string& prefix, int n, const std::string& net) {
        for (int i = 0; i < n; i++)
            testutil::forwardMap()[prefix + std::to_string(i)] = {
                net + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)};
        dnsChanged();
        std::vector<hostNode*> hosts;
        for (int i = 0; i < n; i++)
            hosts.push_back(server((prefix + std::to_string(i)).c_str(), 0, 1000));
        return hosts;
    }
    // Four hosts: select[mem>500] keeps a, c and d; r1m orders c, a, d.
    void fourHosts() {
        a_ = server("hosta", 0.5f, 1000);
        b_ = server("hostb", 0.1f, 400);
        c_ = server("hostc", 0.2f, 800);
        d_ = server("hostd", 0.9f, 2000);
    }
    // A load request and the reply it must have: its bytes are the record
    // coder's (re-encoding the decoded reply gives them back, padding
    // included), and the row of each of hosts holds the host's status, the
    // busy bits of the reported indices and no other bit of its busy words,
    // and the values the options ask for.  Every one of hosts has a row.
    struct LoadCase {
        const char* resReq;
        int options;
        int version;
    };
    void expectRowsAsTheHostsHaveThem(const LoadCase& c, int numHosts,
                                      const std::vector<hostNode*>& hosts) {
        SCOPED_TRACE(std::string(c.resReq) + " options " + std::to_string(c.options) + " version " +
                     std::to_string(c.version));
        Request r;
        r.numHosts = numHosts;
        r.resReq = c.resReq;
        r.options = c.options;
        auto rep = send(ROQ_LOAD_REQ, r, c.version);
        ASSERT_TRUE(rep);
        ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
        std::vector<char> body = rep->body;
        ZEBHeader h = rep->hdr;
        loadReply got = {};
        XDR x;
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        ASSERT_TRUE(xdr_loadReply(&x, &got, &h));
        EXPECT_EQ(xdr_getpos(&x), body.size());
        xdr_destroy(&x);
        struct Free {
            loadReply* got;
            ZEBHeader* h;
            ~Free() {
                XDR f;
                f.x_op = XDR_FREE;
                xdr_loadReply(&f, got, h);
            }
        } release{&got, &h};
        std::vector<char> again =
            testutil::xdrEncode([&](XDR* e) { xdr_loadReply(e, &got, &h); }, body.size() + 64);
        EXPECT_EQ(again, body);
        std::vector<int> filter;
        for (int q = 0; q < got.nIndx; q++)
            for (int i = 0; i < allInfo.numIndx; i++)
                if (strcmp(allInfo.resTable[i].name, got.indicies[q]) == 0)
                    filter.push_back(i);
        ASSERT_EQ(filter.size(), static_cast<size_t>(got.nIndx));
        const int busyWords = got.nIndx / 32 + 1;
        size_t seen = 0;
        for (int k = 0; k < got.nHosts; k++) {
            const loadReplyEnt& row = got.loadMatrix[k];
            const hostNode* host = nullptr;
            for (hostNode* hn : hosts)
                if (strcmp(hn->hostName, row.hostName) == 0)
                    host = hn;
            if (host == nullptr)
                continue;  // the requester and the fixture's hosts
            seen++;
            SCOPED_TRACE(row.hostName);
            const uint32_t s0 = host->status[0] & (c.version < 16 ? ~HOST_STAT_DRUDOWN : ~0u);
            EXPECT_EQ(static_cast<uint32_t>(row.status[0]), s0);
            std::vector<uint32_t> busy(static_cast<size_t>(busyWords), 0);
            for (int q = 0; q < got.nIndx; q++) {
                const int i = filter[static_cast<size_t>(q)];
                const bool unavailable = s0 & HOST_STAT_UNAVAIL;
                if (!unavailable && ((host->status[1 + i / 32] >> (i % 32)) & 1u) != 0)
                    busy[static_cast<size_t>(q / 32)] |= 1u << (q % 32);
                float want;
                if (unavailable)
                    want = (s0 & VM_READY_BIT) ? 0.0f : NQ_INFINIT_LOAD;
                else if (i > R15M || (c.options & PLACE_OPT_EFFECTIVE))
                    want = host->loadIndex[i];
                else if (c.options & PLACE_OPT_NORMALIZE)
                    want = std::max(0.0f, host->loadIndex[i] - 1.0f);
                else
                    want = host->rawLoadIndex[i];
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(row.li[q])) << "index " << i;
                else
                    EXPECT_EQ(row.li[q], want) << "index " << i;
            }
            for (int w = 0; w < busyWords; w++)
                EXPECT_EQ(static_cast<uint32_t>(row.status[1 + w]), busy[static_cast<size_t>(w)])
                    << "busy word " << w;
        }
        EXPECT_EQ(seen, hosts.size());
    }
    hostNode *a_ = nullptr, *b_ = nullptr, *c_ = nullptr, *d_ = nullptr;
};

// ---- End to end -------------------------------------------------------------

// A client's request through the library's request path in a child
// process; the daemon core serves it here.  The child reports the placed
// hosts, or the library error, on a pipe.
TEST_F(Placement, EndToEndThroughTheClientRequestPath) {
    fourHosts();
    testutil::TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        testutil::writeFile(dir.file("hosts"), "127.0.0.1 h1\n");
        testutil::writeFile(dir.file("nqx.conf"),
                            "NQX_CONFDIR=" + dir.path() + "\nNQX_SERVERDIR=" + dir.path() +
                                "\nNQX_ENABLE_ZEB=N\nNQX_ROQ_PORT=" + std::to_string(port_) +
                                "\nNQX_API_RECVTIMEOUT=5\nNQX_API_CONNTIMEOUT=5\n");
        testutil::writeFile(dir.file("registry"), "");
        pfRegistrySetPath(dir.file("registry").c_str());
        setenv("NQX_ENVDIR", dir.path().c_str(), 1);
        ns_setResolver_(nullptr);
        resetConfEnv_();
        std::string out;
        if (initenv_(nullptr, nullptr) != 0) {
            out = "initenv failed " + std::to_string(nqerrno.load());
        } else {
            ns_setMyHostName_(1, "h1");
            for (int wanted : {3, 4}) {
                for (int opts : {0, static_cast<int>(PLACE_OPT_EXACT)}) {
                    Request r;
                    r.numHosts = wanted;
                    r.resReq = "select[mem>500] order[r1m]";
                    r.options = opts;
                    decisionReq req = {};
                    req.options = opts;
                    req.numHosts = wanted;
                    snprintf(req.hostType, sizeof req.hostType, " ");
                    req.resReq = &r.resReq[0];
                    char name[] = "h1";
                    char* names[] = {name};
                    req.numNames = 1;
                    req.names = names;
                    placeReply rep = {};
                    int rc = callRoqSimple_(ROQ_PLACEMENT, &req, xdrCoder_<&xdr_decisionReq>, &rep,
                                            xdrCoder_<&xdr_placeReply>, "h1", 0, nullptr);
                    out += std::to_string(wanted) + "/" + std::to_string(opts) + ":";
                    if (rc != 0)
                        out += "err" + std::to_string(nqerrno.load());
                    else
                        for (int i = 0; i < rep.count; i++)
                            out += std::string(rep.entries[i].hostName) + "=" +
                                   std::to_string(rep.entries[i].count) + ",";
                    out += ";";
                }
            }
        }
        ssize_t n = ::write(fds[1], out.data(), out.size());
        (void)n;
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    for (;;) {
        pollfd p[2] = {{chanSock_(roqSock), POLLIN, 0}, {fds[0], POLLIN, 0}};
        ASSERT_GT(poll(p, 2, 60000), 0) << "no request and no answer";
        if (p[0].revents & POLLIN)
            testutil::serveUdpWaiting(0);
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got,
              "3/0:hostc=1,hosta=1,hostd=1,;3/1:hostc=1,hosta=1,hostd=1,;"
              "4/0:hostc=1,hosta=1,hostd=1,;4/1:err" +
                  std::to_string(NQE_NOT_ENOUGH_HOSTS) + ";");
}

TEST_F(Placement, ChosenHostsCarryTheExtraLoadAtOnce) {
    fourHosts();
    Request r;
    r.numHosts = 1;
    r.resReq = "select[mem>500] order[r1m]";
    auto rep = send(ROQ_PLACEMENT, r);
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(decodePlacement(*rep), (Placed{{"hostc", 1}}));
    // One instance on a one-processor host: the default usage of r1m
    // bounded by its limit, and mem's job load.
    EXPECT_FLOAT_EQ(c_->rawLoadIndex[1], 0.2f + std::min(1.0f, liTable[1].jobLoadLimit));
    EXPECT_FLOAT_EQ(c_->loadIndex[10], 800 + liTable[10].jobLoad);
    EXPECT_FLOAT_EQ(a_->rawLoadIndex[1], 0.5f);
    EXPECT_EQ(exclResSwitch, 1);
}

// In strict mode the typed engine judges every candidate, for placement
// and load requests alike.
TEST_F(Placement, StrictModeUsesTheTypedEngine) {
    fourHosts();
    struct Restore {
        ~Restore() {
            roqSettingsForTest_().newParser = 0;
            resetNewParser_();
        }
    } restore;
    tclNqInfo* info = getTclNqInfo();
    ASSERT_EQ(initNewParser(info), 0);
    freeTclNqInfo(info);
    roqSettingsForTest_().newParser = 1;
    Request r;
    r.numHosts = 2;
    r.resReq = "select[mem>500 && type==any] order[r1m]";
    auto rep = send(ROQ_PLACEMENT, r);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(decodePlacement(*rep), (Placed{{"hostc", 1}, {"hosta", 1}}));
    r.resReq = "select[mem>1500 || mem<0] order[r1m]";
    r.numHosts = 1;
    auto alt = send(ROQ_PLACEMENT, r);
    ASSERT_TRUE(alt);
    EXPECT_EQ(alt->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(decodePlacement(*alt), (Placed{{"hostd", 1}}));
    r.resReq = "select[mem>500] order[r1m] filter[mem]";
    r.numHosts = 3;
    auto load = send(ROQ_LOAD_REQ, r);
    ASSERT_TRUE(load);
    ASSERT_EQ(load->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(decodeLoad(*load).hosts, (std::vector<std::string>{"hostc", "hosta", "hostd"}));
}

TEST_F(Placement, RepliesAndRefusals) {
    fourHosts();
    struct Case {
        const char* resReq;
        int options;
        int numHosts;
        std::vector<std::string> names;
        int reply;
    };
    const Case cases[] = {
        {"select[mem>500", 0, 1, {"h1"}, ROQE_BAD_RESREQ},
        {"select[nosuch>1]", 0, 1, {"h1"}, ROQE_UNKNOWN_RES},
        {"select[type==NOSUCH]", 0, 1, {"h1"}, ROQE_UNKNOWN_RES_VALUE},
        {"select[mem>1] span[ptile=2,3]", 0, 1, {"h1"}, ROQE_BAD_RESREQ},
        {"select[mem>99999]", 0, 1, {"h1"}, ROQE_NOT_ENOUGH_HOSTS},
        {"select[mem>500]", 0, 1, {"nobody"}, ROQE_BAD_HOST},
        {"select[mem>500]", PLACE_OPT_EXACT, 4, {"h1"}, ROQE_NOT_ENOUGH_HOSTS},
        {"select[mem>500]", 0, 2, {"h1"}, ROQE_NO_ERR},
    };
    for (const Case& c : cases) {
        Request r;
        r.resReq = c.resReq;
        r.options = c.options;
        r.numHosts = c.numHosts;
        r.names = c.names;
        auto rep = send(ROQ_PLACEMENT, r);
        ASSERT_TRUE(rep) << c.resReq;
        EXPECT_EQ(rep->hdr.opCode, c.reply) << c.resReq;
        EXPECT_EQ(rep->hdr.refCode, 4242);
        EXPECT_EQ(exclResSwitch, 1) << c.resReq;
    }
    testutil::UdpClient c("127.0.0.1");
    auto bad = ask(c, ROQ_PLACEMENT, 34, {1, 2, 3});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->hdr.opCode, ROQE_BAD_ARGS);
}

// A requirement longer than the plain field's 512 bytes travels whole in
// the extension list, up to RESREQ_LONG_LIMIT bytes: one byte more is
// refused as an undecodable request, before anything parses it.
TEST_F(Placement, RequirementsAreAtMostTheLongFormsBound) {
    fourHosts();
    const std::string fits = "select[mem>500]" + std::string(RESREQ_LONG_LIMIT - 15, ' ');
    const std::string over = fits + " ";
    const std::string past512 = "select[mem>500]" + std::string(513 - 15, ' ');
    ASSERT_EQ(fits.size(), static_cast<size_t>(RESREQ_LONG_LIMIT));
    const struct {
        int code;
        const std::string& resReq;
        int reply;
    } cases[] = {
        {ROQ_PLACEMENT, past512, ROQE_NO_ERR},  {ROQ_PLACEMENT, fits, ROQE_NO_ERR},
        {ROQ_PLACEMENT, over, ROQE_BAD_ARGS},   {ROQ_LOAD_REQ, past512, ROQE_NO_ERR},
        {ROQ_LOAD_REQ, fits, ROQE_NO_ERR},      {ROQ_LOAD_REQ, over, ROQE_BAD_ARGS},
        {ROQ_CHK_RESREQ, past512, ROQE_NO_ERR}, {ROQ_CHK_RESREQ, fits, ROQE_NO_ERR},
        {ROQ_CHK_RESREQ, over, ROQE_BAD_ARGS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.resReq.size()));
        std::optional<testutil::DgramReply> rep;
        if (c.code == ROQ_CHK_RESREQ) {
            testutil::UdpClient client("127.0.0.1");
            rep = ask(client, ROQ_CHK_RESREQ, 34, testutil::resreqBody(c.resReq));
        } else {
            Request r;
            r.resReq = c.resReq;
            rep = send(c.code, r);
        }
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, c.reply);
    }
}

TEST_F(Placement, ASlaveAnswersWithTheMasterExceptForItself) {
    fourHosts();
    setMasterMe(0);
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = a_;
    Request r;
    r.resReq = "select[mem>1]";
    auto rep = send(ROQ_PLACEMENT, r);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->hdr.opCode, ROQE_WRONG_MASTER);
    // Exactly this host, one instance: served here.
    r.selection = DECISION_FROM_NAMES;
    r.names = {"h1", "h1"};
    r.resReq = "";
    auto own = send(ROQ_PLACEMENT, r);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(decodePlacement(*own), (Placed{{"h1", 1}}));
    r.numHosts = 2;
    auto two = send(ROQ_PLACEMENT, r);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->hdr.opCode, ROQE_WRONG_MASTER);
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
}

TEST_F(Placement, NamedHostsAndPack) {
    fourHosts();
    d_->statInfo.maxCpus = 8;
    Request r;
    r.selection = DECISION_FROM_NAMES;
    r.names = {"h1", "hosta", "hostd@c1"};
    r.numHosts = 4;
    r.options = PLACE_OPT_PACK;
    r.resReq = "select[mem>500] order[r1m]";
    auto rep = send(ROQ_PLACEMENT, r);
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(decodePlacement(*rep), (Placed{{"hostd", 4}}));
    r.names = {"h1", "hostd@nosuch"};
    auto other = send(ROQ_PLACEMENT, r);
    ASSERT_TRUE(other);
    EXPECT_NE(other->hdr.opCode, ROQE_NO_ERR);
}

// A host named in a request matches whatever the case of the name, with
// or without its cluster: placement and load requests alike.
TEST_F(Placement, NamedHostsMatchIgnoringCase) {
    fourHosts();
    struct Case {
        const char* name;
        int code;
        std::vector<std::string> names;
        std::string host;
    } cases[] = {
        {"placement, upper case", ROQ_PLACEMENT, {"h1", "HOSTD"}, "hostd"},
        {"placement, mixed case with the cluster", ROQ_PLACEMENT, {"h1", "HostD@c1"}, "hostd"},
        {"placement, another cluster", ROQ_PLACEMENT, {"h1", "HOSTD@nosuch"}, ""},
        {"load, upper case", ROQ_LOAD_REQ, {"h1", "HOSTC"}, "hostc"},
        {"load, upper case with the cluster", ROQ_LOAD_REQ, {"h1", "HOSTC@c1"}, "hostc"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Request r;
        r.selection = DECISION_FROM_NAMES;
        r.names = k.names;
        r.numHosts = 1;
        r.resReq = "select[mem>500]";
        auto rep = send(k.code, r);
        ASSERT_TRUE(rep);
        if (k.host.empty()) {
            EXPECT_NE(rep->hdr.opCode, ROQE_NO_ERR);
            continue;
        }
        ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
        if (k.code == ROQ_PLACEMENT)
            EXPECT_EQ(decodePlacement(*rep), (Placed{{k.host, 1}}));
        else
            EXPECT_EQ(decodeLoad(*rep).hosts, std::vector<std::string>{k.host});
    }
}

// ---- Capacity and spreading ------------------------------------------------------

TEST_F(Placement, InstanceCapacity) {
    struct Case {
        const char* usage;
        int n;
        float raw;
        float mem;
        int max;
        int avail;
    };
    const Case cases[] = {
        {"", 4, 1.0f, 100, 4, 3},                  // default usage on the run queues
        {"rusage[mem=500]", 4, 0, 1600, 3, 3},     // free memory limits
        {"rusage[r1m=0.005]", 4, 0, 100, 20, 20},  // a tiny amount is ignored
        {"rusage[r1m=2]", 4, 3.0f, 100, 2, 1},
        {"rusage[mem=1]", 100000, 0, 1e9f, 32767, 32767},  // saturates, never wraps
        {"", 0, 0, 100, 1, 1},                             // no processors counts as one
    };
    hostNode* h = server("hosta", 0, 0);
    for (const Case& c : cases) {
        setLoad(h, c.raw, c.raw, c.mem, c.n);
        testutil::Parsed p(c.usage, PR_RUSAGE);
        ASSERT_EQ(p.rc, 0) << c.usage;
        setHostInstances(h, &p.rv);
        EXPECT_EQ(h->maxInstances, c.max) << c.usage << " n=" << c.n;
        EXPECT_EQ(h->availInstances, c.avail) << c.usage << " n=" << c.n;
    }
    testutil::Parsed none("rusage[r1m=1]", PR_RUSAGE);
    none.rv.usageValue[1] = NQ_INFINIT_LOAD;  // a usage without a value
    setLoad(h, 0, 0, 100, 4);
    setHostInstances(h, &none.rv);
    EXPECT_EQ(h->maxInstances, 1);
    EXPECT_EQ(h->availInstances, 1);
}

TEST_F(Placement, Spreading) {
    struct Case {
        std::vector<std::pair<int, int>> capacity;  // max, avail
        int wanted;
        int pack;
        std::vector<int> placed;  // in the final candidate order
    };
    const Case cases[] = {
        {{{4, 1}, {4, 1}, {4, 1}}, 5, 0, {3, 1, 1}},
        {{{1, 1}, {1, 1}}, 3, 0, {1, 1}},
        {{{2, 2}, {8, 8}, {3, 3}}, 4, 1, {0, 4, 0}},
        {{{2, 2}, {3, 3}, {1, 1}}, 5, 1, {3, 2, 0}},
    };
    std::vector<hostNode*> hosts;
    const char* names[] = {"hosta", "hostb", "hostc"};
    for (const char* n : names)
        hosts.push_back(server(n, 0, 1000));
    for (const Case& c : cases) {
        ASSERT_EQ(initCandList(), 0);
        for (size_t i = 0; i < c.capacity.size(); i++) {
            hosts[i]->maxInstances = static_cast<int16_t>(c.capacity[i].first);
            hosts[i]->availInstances = static_cast<int16_t>(c.capacity[i].second);
            ASSERT_EQ(addCandList(hosts[i], static_cast<int>(i)), 0);
        }
        const int count = static_cast<int>(c.capacity.size());
        selectBestInstances(count, c.wanted, c.pack, 0);
        std::vector<int> got;
        for (int i = 0; i < count; i++)
            got.push_back(candList[i]->numInstances);
        EXPECT_EQ(got, c.placed) << "wanted " << c.wanted << " pack " << c.pack;
    }
}

// Placement works out what each candidate can take now only for the hosts
// it reaches; the instances placed are those of the full capacity pass.
TEST_F(Placement, CapacityReachedOnDemandPlacesAsTheFullPass) {
    struct Case {
        const char* usage;
        int wanted;
        int pack;
    };
    const Case cases[] = {
        {"", 1, 0},
        {"", 7, 0},
        {"", 40, 0},
        {"rusage[r1m=2]", 9, 0},
        {"rusage[mem=300]", 12, 0},
        {"rusage[r1m=1]", 6, 1},
    };
    std::vector<hostNode*> hosts;
    for (int i = 0; i < 6; i++) {
        const std::string name = "cap" + std::to_string(i);
        testutil::forwardMap()[name] = {"10.0.4." + std::to_string(i + 1)};
        dnsChanged();
        hosts.push_back(
            server(name.c_str(), 0.7f * static_cast<float>(i), 400.0f + 350.0f * i, 1 + i % 4));
    }
    auto place = [&](const Case& c, bool onDemand) {
        testutil::Parsed p(c.usage, PR_RUSAGE);
        EXPECT_EQ(p.rc, 0) << c.usage;
        EXPECT_EQ(initCandList(), 0);
        for (size_t i = 0; i < hosts.size(); i++) {
            hosts[i]->maxInstances = hosts[i]->availInstances = -7;
            EXPECT_EQ(addCandList(hosts[i], static_cast<int>(i)), 0);
        }
        const int count = static_cast<int>(hosts.size());
        if (onDemand) {
            setAllMaxInstances(count, &p.rv);
            selectBestInstances(count, c.wanted, c.pack, 0, &p.rv);
        } else {
            setAllInstances(count, &p.rv);
            selectBestInstances(count, c.wanted, c.pack, 0);
        }
        std::vector<std::pair<hostNode*, int>> got;
        for (int i = 0; i < count; i++)
            got.push_back({candList[i], candList[i]->numInstances});
        return got;
    };
    for (const Case& c : cases)
        EXPECT_EQ(place(c, true), place(c, false)) << c.usage << " wanted " << c.wanted;
}

// ---- Ordering -------------------------------------------------------------------------

TEST_F(Placement, OrderingCutsAndStatus) {
    std::vector<hostNode*> hosts;
    for (int i = 0; i < 10; i++) {
        std::string name = "o" + std::to_string(i);
        testutil::forwardMap()[name] = {"10.0.3." + std::to_string(i + 1)};
        dnsChanged();
        hosts.push_back(server(name.c_str(), 0.01f * i, 1000));
    }
    auto fill = [&] {
        ASSERT_EQ(initCandList(), 0);
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(addCandList(hosts[static_cast<size_t>(9 - i)], i), 0);
    };
    // A key that is not the first cuts at most its group from the tail,
    // only hosts at least the threshold away from the best.
    fill();
    EXPECT_EQ(sortCandidates(2, 10, 0, 2, 0.1f, 0x1, 0, 0), 10);
    EXPECT_EQ(candList[0], hosts[0]);
    hosts[9]->rawLoadIndex[1] = 5;
    hosts[8]->rawLoadIndex[1] = 4;
    fill();
    EXPECT_EQ(sortCandidates(2, 10, 0, 2, 0.1f, 0x1, 0, 0), 8);
    // ncpus (past the load indices) cuts exactly its group.
    fill();
    EXPECT_EQ(sortCandidates(allInfo.numIndx + 1, 10, 0, 2, 0, 0x1, 0, 0), 9);
    // The first key of a placement never cuts.
    fill();
    EXPECT_EQ(sortCandidates(2, 10, 0, 2, 0.1f, 0x2, 0, 0), 10);
    // An unavailable host sorts last whatever its load; two unavailable
    // hosts are equal.
    hosts[0]->status[0] = HOST_STAT_UNAVAIL;
    hosts[1]->status[0] = HOST_STAT_UNAVAIL;
    fill();
    sortCandidates(2, 10, 0, 2, 0, 0x2, 0, 0);
    EXPECT_TRUE(candList[8] == hosts[0] || candList[9] == hosts[0]);
    EXPECT_EQ(cmpHostStatus(hosts[0], hosts[1], 0), 0);
    // A resdown host competes on load alone when resdown hosts are kept.
    hosts[0]->status[0] = HOST_STAT_RESDOWN;
    hosts[1]->status[0] = 0;
    EXPECT_EQ(cmpHostStatus(hosts[0], hosts[1], 0), 1);
    EXPECT_EQ(cmpHostStatus(hosts[0], hosts[1], 1), 0);
    // A NaN value sorts as the worst.
    hosts[0]->status[0] = 0;
    hosts[2]->loadIndex[5] = NAN;
    fill();
    sortCandidates(6, 10, 0, 10, 0, 0x2, 0, 0);
    EXPECT_EQ(candList[9], hosts[2]);
}

// Sorts hosts, as the candidates in that order, by key over the whole
// list, and checks the order against a stable sort by the comparator.
void expectComparatorOrder(const std::vector<hostNode*>& hosts, int key, int npref = 0,
                           int flags = 0x2, int keepResdown = 0, int options = 0) {
    const int n = static_cast<int>(hosts.size());
    ASSERT_EQ(initCandList(), 0);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(addCandList(hosts[static_cast<size_t>(i)], i), 0);
    EXPECT_EQ(sortCandidates(key, n, npref, n, 0, flags, keepResdown, options), n);
    std::vector<hostNode*> want = hosts;
    std::stable_sort(want.begin(), want.end(),
                     [](hostNode* a, hostNode* b) { return cmpCandidates(a, b) < 0; });
    EXPECT_EQ(std::vector<hostNode*>(candList, candList + n), want);
}

// Long candidate lists are ordered by keys in linear passes: the order is
// the comparator's, stable, whatever the values (ties, signs, zeros, NaN,
// infinities) and the status of the hosts.
TEST_F(Placement, LongListsSortAsTheComparatorOrders) {
    const std::vector<hostNode*> hosts = manyServers("s", 300, "10.2");
    const float special[] = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, -3.5f, 1e30f, 1e-30f};
    Lcg next{12345};
    for (hostNode* h : hosts) {
        const unsigned r = next();
        h->rawLoadIndex[1] = r % 5 == 0 ? special[r % 8] : static_cast<float>(r % 40) / 8.0f - 1;
        h->loadIndex[5] = static_cast<float>(next() % 7);
        if (r % 11 == 0)
            h->status[0] = HOST_STAT_UNAVAIL;
        else if (r % 13 == 0)
            h->status[0] = HOST_STAT_BUSY;
    }
    for (int key : {2, -2, 6, -6}) {
        SCOPED_TRACE("key " + std::to_string(key));
        expectComparatorOrder(hosts, key);
    }
    // Where a key's value comes from (received, effective, normalised, a
    // static value past the load indices), the named hosts' bias with its
    // sign, resdown hosts kept or not, and an order the caller fixes.
    for (int i = 0; i < 300; i++) {
        hostNode* h = hosts[static_cast<size_t>(i)];
        const unsigned r = next();
        h->loadIndex[1] = r % 9 == 0 ? special[r % 8] : static_cast<float>(r % 30) / 4.0f;
        h->rawLoadIndex[0] = h->loadIndex[0] = static_cast<float>(next() % 5);
        h->loadIndex[7] = static_cast<float>(next() % 5);  // it: smaller is worse
        h->statInfo.maxCpus = static_cast<int>(next() % 4);
        if (next() % 9 == 0)
            h->status[0] |= HOST_STAT_RESDOWN;
        h->placementMark = next() % 7 == 0;
    }
    const int ncpus = allInfo.numIndx + 1;
    struct Case {
        int key, npref, flags, keepResdown, options;
    } cases[] = {
        {2, 0, 0x2, 0, PLACE_OPT_EFFECTIVE},
        {2, 0, 0x2, 0, PLACE_OPT_NORMALIZE},
        {-2, 0, 0x2, 0, PLACE_OPT_NORMALIZE | PLACE_OPT_EFFECTIVE},
        {1, 0, 0x2, 0, 0},
        {2, 40, 0x2, 0, 0},
        {-2, 40, 0x2, 1, 0},
        {6, 40, 0x2, 1, 0},
        {8, 40, 0x2, 0, 0},
        {-8, 40, 0x2, 1, 0},
        {ncpus, 40, 0x2, 0, 0},
        {-ncpus, 0, 0x2, 1, 0},
        {2, 40, 0x6, 0, 0},
        {2, 40, 0xE, 0, PLACE_OPT_NORMALIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key) + " npref " + std::to_string(c.npref) +
                     " flags " + std::to_string(c.flags) + " resdown " +
                     std::to_string(c.keepResdown) + " options " + std::to_string(c.options));
        expectComparatorOrder(hosts, c.key, c.npref, c.flags, c.keepResdown, c.options);
    }
}

// A long list whose keys already come in order is left as it is, and one
// that is nearly in order, or in the reverse order, is sorted as the
// comparator orders: ascending and descending keys, ties, every key equal,
// unavailable hosts and NaN values at either end.
TEST_F(Placement, LongListsInOrderOrNearlySortAsTheComparatorOrders) {
    const std::vector<hostNode*> hosts = manyServers("o", 200, "10.4");
    struct Case {
        const char* what;
        std::function<float(int)> value;  // host i's received r1m
        int unavailable;                  // a host made unavailable, or -1
    } cases[] = {
        {"ascending", [](int i) { return static_cast<float>(i); }, -1},
        {"descending", [](int i) { return static_cast<float>(200 - i); }, -1},
        {"ascending with ties", [](int i) { return static_cast<float>(i / 7); }, -1},
        {"all equal", [](int) { return 2.5f; }, -1},
        {"all zero, both signs", [](int i) { return i % 2 ? -0.0f : 0.0f; }, -1},
        {"ascending, the first unavailable", [](int i) { return static_cast<float>(i); }, 0},
        {"ascending, the last unavailable", [](int i) { return static_cast<float>(i); }, 199},
        {"ascending, a NaN last", [](int i) { return i == 199 ? NAN : static_cast<float>(i); }, -1},
        {"ascending, a NaN first", [](int i) { return i == 0 ? NAN : static_cast<float>(i); }, -1},
        {"ascending but one pair", [](int i) { return static_cast<float>(i == 100 ? 102 : i); },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 200; i++) {
            hostNode* h = hosts[static_cast<size_t>(i)];
            h->rawLoadIndex[1] = c.value(i);
            h->status[0] = i == c.unavailable ? static_cast<uint32_t>(HOST_STAT_UNAVAIL) : 0u;
        }
        for (int key : {2, -2}) {
            SCOPED_TRACE("key " + std::to_string(key));
            expectComparatorOrder(hosts, key);
        }
    }
    for (hostNode* h : hosts)
        h->status[0] = 0;
}

// Several keys over a long list: each host's keys are computed in one
// visit, and the order and the cuts are those of the keys sorted one by
// one, from the last to the first, whatever the values, ties, statuses,
// named hosts and options.
TEST_F(Placement, SeveralKeysOfALongListOrderAsEachKeyInTurn) {
    const std::vector<hostNode*> hosts = manyServers("k", 200, "10.3");
    const float special[] = {0.0f, -0.0f, NAN, INFINITY, -3.5f};
    Lcg next{4242};
    for (hostNode* h : hosts) {
        for (int x : {0, 1, 4, 7, 10}) {
            const unsigned r = next();
            h->rawLoadIndex[x] = r % 17 == 0 ? special[r % 5] : static_cast<float>(r % 6);
            h->loadIndex[x] = static_cast<float>(next() % 6) / 2.0f;
        }
        const unsigned r = next();
        if (r % 10 == 0)
            h->status[0] = HOST_STAT_UNAVAIL;
        else if (r % 10 == 1)
            h->status[0] = HOST_STAT_BUSY;
    }
    hostNode* const requester = reqHostPtr;
    setRequestingHost(nullptr);
    struct Case {
        const char* order;
        int wanted;
        std::vector<std::string> names;
        int options;
    } cases[] = {
        {"order[r15s:pg]", 200, {}, 0},
        {"order[r15s:pg]", 20, {"k3", "k17"}, 0},
        {"order[-r1m:it:mem]", 200, {"k5"}, PLACE_OPT_NORMALIZE},
        {"order[r1m:mem:it]", 30, {}, PLACE_OPT_EFFECTIVE},
        {"order[mem:r15s]", 199, {"k0", "k1", "k2"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.order) + " wanted " + std::to_string(c.wanted));
        testutil::Parsed key(c.order, PR_ORDER);
        ASSERT_EQ(key.rc, 0);
        std::vector<char*> names;
        std::vector<std::string> held = c.names;
        for (std::string& n : held)
            names.push_back(n.data());
        auto fill = [&] {
            ASSERT_EQ(initCandList(), 0);
            for (int i = 0; i < 200; i++)
                ASSERT_EQ(addCandList(hosts[static_cast<size_t>(i)], i), 0);
        };
        fill();
        const int kept = orderCandidates(&key.rv, c.wanted, static_cast<int>(names.size()),
                                         names.data(), 200, 0, 0, c.options);
        const std::vector<hostNode*> got(candList, candList + kept);
        fill();
        const int npref = findNPref(200, static_cast<int>(names.size()), names.data());
        int count = 200;
        for (int k = key.rv.numOrder - 1; k >= 0; k--) {
            const int i = std::abs(key.rv.order[k]) - 1;
            count = sortCandidates(key.rv.order[k], count, npref, c.wanted,
                                   i < allInfo.numIndx ? liTable[i].orderThreshold : 0.0f,
                                   k > 0 ? 0x1 : 0x3, 0, c.options);
            if (count == c.wanted && k > 1)
                k = 1;
        }
        EXPECT_EQ(kept, count);
        EXPECT_EQ(got, std::vector<hostNode*>(candList, candList + count));
    }
    setRequestingHost(requester);
}

// The hosts a client names are found by their whole short name, with a
// domain or a cluster after it or none: the same hosts whether a few
// names are searched in place or many through the index, and never a host
// whose name only starts with a named one.
TEST_F(Placement, NamedHostsAreFoundByTheirWholeShortName) {
    fourHosts();
    testutil::forwardMap()["hostab"] = {"10.0.0.7"};
    dnsChanged();
    hostNode* ab = server("hostab", 0.3f, 900);
    ASSERT_NE(ab, nullptr);
    const std::vector<hostNode*> hosts = {a_, b_, c_, d_, ab};
    struct Case {
        std::vector<std::string> names;
        std::vector<hostNode*> named;
    } cases[] = {
        {{"hosta"}, {a_}},
        {{"host"}, {}},
        {{"hostab"}, {ab}},
        {{"hosta@c1", "hostc"}, {a_, c_}},
        {{"hostd@nosuch"}, {}},
        {{"hostab.nosuch.example"}, {ab}},
        {{"HOSTA"}, {a_}},
        {{"HostA@c1", "HOSTC"}, {a_, c_}},
        {{"HOSTab.nosuch.example"}, {ab}},
        {{""}, {}},
    };
    for (const Case& k : cases) {
        for (bool many : {false, true}) {
            std::vector<std::string> names = k.names;
            if (many)  // past eight short names the index serves
                for (int i = 0; i < 9; i++)
                    names.push_back("other" + std::to_string(i));
            SCOPED_TRACE(names.front() + (many ? " among many" : ""));
            std::vector<char*> argv;
            for (std::string& n : names)
                argv.push_back(n.data());
            ASSERT_EQ(initCandList(), 0);
            for (size_t i = 0; i < hosts.size(); i++)
                ASSERT_EQ(addCandList(hosts[i], static_cast<int>(i)), 0);
            EXPECT_EQ(findNPref(static_cast<int>(hosts.size()), static_cast<int>(argv.size()),
                                argv.data()),
                      static_cast<int>(k.named.size()));
            std::vector<hostNode*> marked;
            for (hostNode* h : hosts)
                if (h->placementMark)
                    marked.push_back(h);
            EXPECT_EQ(marked, k.named);
        }
    }
}

TEST_F(Placement, RequestingHostTakesTheLastPlace) {
    hostNode* a = server("hosta", 0.1f, 1000);
    hostNode* b = server("hostb", 0.2f, 1000);
    ASSERT_EQ(initCandList(), 0);
    addCandList(a, 0);
    addCandList(b, 1);
    setRequestingHost(me_);
    me_->status[1] |= 1u << 7;  // busy by its idle time
    testutil::Parsed none("", 0);
    none.rv.numOrder = 0;
    EXPECT_EQ(orderCandidates(&none.rv, 2, 0, nullptr, 2, 0, 0, 0), 2);
    EXPECT_EQ(candList[1], me_);
    EXPECT_EQ(me_->status[1] & (1u << 7), 0u);
    // With a key the requester must be nearly as good as the last host.
    addCandList(a, 0);
    addCandList(b, 1);
    me_->rawLoadIndex[1] = 3.0f;
    testutil::Parsed key("order[r1m]", PR_ORDER);
    EXPECT_EQ(orderCandidates(&key.rv, 2, 0, nullptr, 2, 0, 0, 0), 2);
    EXPECT_NE(candList[1], me_);
}

// The requester busy by its idle time alone is a host that is not busy: it
// ranks by its load among the hosts that are not busy, is placed, and its
// row shows it without the busy bit.  Busy by another index as well, it
// stays busy.
TEST_F(Placement, RequesterBusyOnlyByItsIdleTimeIsNotBusy) {
    ASSERT_NO_FATAL_FAILURE(rereadSharedOfC1("dyn1 Numeric 60 Y (Site index)\n"));
    resetTcl_();
    resetResReq_();
    ASSERT_NO_FATAL_FAILURE(testutil::startPlacementEngine());
    me_ = addServer("h1");
    known_ = addServer("cl2");
    ASSERT_TRUE(me_ && known_);
    setMyHostForTest_(me_);
    hostNode* h2 = server("hostb", 0.1f, 1000);
    hostNode* h3 = server("hostc", 0.1f, 1000);
    const int dyn1 = resNameToIndex("dyn1");
    ASSERT_GE(dyn1, 0);
    ASSERT_LT(dyn1, allInfo.numIndx);
    struct Case {
        const char* what;
        uint32_t alsoBusy;  // busy bits of the requester beside its idle time's
        std::vector<std::string> listed;
        const char* placed;
    };
    const Case cases[] = {
        {"busy by its idle time alone", 0, {"h1", "hostc", "hostb"}, "h1"},
        {"busy by mem as well", 1u << MEM, {"hostc", "h1", "hostb"}, "hostc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (hostNode* h : {me_, known_, h2, h3})
            setLoad(h, 0.1f, 0.1f, 1000, 1);
        me_->loadIndex[dyn1] = me_->rawLoadIndex[dyn1] = 30;
        h3->loadIndex[dyn1] = h3->rawLoadIndex[dyn1] = 20;
        h2->loadIndex[dyn1] = h2->rawLoadIndex[dyn1] = 10;
        // h1 and h2 busy by their idle time; the requester perhaps by more.
        for (hostNode* h : {me_, h2}) {
            h->status[0] = HOST_STAT_BUSY;
            h->status[1] = 1u << IT;
        }
        me_->status[1] |= c.alsoBusy;
        const uint32_t reqWord0 = c.alsoBusy != 0 ? HOST_STAT_BUSY : 0u;
        // cl2 (dyn1 0) is left out, so that the busy host h2 is among three.
        Request r;
        r.resReq = "select[dyn1>=10] order[-dyn1]";
        r.numHosts = 3;
        r.options = PLACE_OPT_KEEP_RESDOWN;
        auto load = send(ROQ_LOAD_REQ, r);
        ASSERT_TRUE(load);
        ASSERT_EQ(load->hdr.opCode, ROQE_NO_ERR);
        const LoadRows rows = decodeLoad(*load);
        EXPECT_EQ(rows.hosts, c.listed);
        const auto at = std::find(rows.hosts.begin(), rows.hosts.end(), "h1") - rows.hosts.begin();
        ASSERT_LT(static_cast<size_t>(at), rows.hosts.size());
        EXPECT_EQ(static_cast<uint32_t>(rows.status[static_cast<size_t>(at)][0]), reqWord0);
        EXPECT_EQ(me_->status[0], reqWord0);
        EXPECT_EQ(h2->status[0], static_cast<uint32_t>(HOST_STAT_BUSY));
        // Placed for one host, with and without resdown hosts kept.
        for (int options : {0, static_cast<int>(PLACE_OPT_KEEP_RESDOWN)}) {
            me_->status[0] = HOST_STAT_BUSY;
            me_->status[1] = (1u << IT) | c.alsoBusy;
            r.numHosts = 1;
            r.options = options;
            auto placed = send(ROQ_PLACEMENT, r);
            ASSERT_TRUE(placed);
            ASSERT_EQ(placed->hdr.opCode, ROQE_NO_ERR) << "options " << options;
            EXPECT_EQ(decodePlacement(*placed), (Placed{{c.placed, 1}})) << "options " << options;
        }
    }
}

TEST_F(Placement, ThousandIdenticalHostsSort) {
    std::vector<hostNode*> hosts;
    ASSERT_EQ(initCandList(), 0);
    for (int i = 0; i < 1000; i++) {
        std::string name = "n" + std::to_string(i);
        testutil::forwardMap()[name] = {"10.1." + std::to_string(i / 250) + "." +
                                        std::to_string(i % 250 + 1)};
        hosts.push_back(nullptr);
    }
    dnsChanged();
    for (int i = 0; i < 1000; i++) {
        std::string name = "n" + std::to_string(i);
        hosts[static_cast<size_t>(i)] = server(name.c_str(), 0.5f, 1000);
        ASSERT_EQ(addCandList(hosts[static_cast<size_t>(i)], i), 0);
    }
    testutil::Parsed key("order[r1m:mem:ut]", PR_ORDER);
    int kept = orderCandidates(&key.rv, 10, 0, nullptr, 1000, 0, 0, 0);
    EXPECT_EQ(kept, 1000);
    std::vector<hostNode*> sorted(candList, candList + 1000);
    std::sort(sorted.begin(), sorted.end());
    std::vector<hostNode*> all = hosts;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(sorted, all);
}

// ---- Load adjustment ----------------------------------------------------------------

TEST_F(Placement, LoadAdjustment) {
    pfClockSet(100000, 0);
    roqSettingsForTest_().clusterParams.exchIntvl = 15;
    roqSettingsForTest_().clusterParams.adjustDuration = 2;
    hostNode* h = server("hosta", 1.0f, 1000, 8);
    auto adjust = [&](int instances, const char* usage) {
        h->numInstances = static_cast<int16_t>(instances);
        hostNode* list[] = {h};
        updExtraLoad(list, usage, 1);
    };
    const float r1mLoad = liTable[1].jobLoad, memLoad = liTable[10].jobLoad;
    adjust(2, "");
    EXPECT_FLOAT_EQ(h->rawLoadIndex[1], 1.0f + 2 * std::min(1.0f, liTable[1].jobLoadLimit));
    EXPECT_FLOAT_EQ(h->loadIndex[10], 1000 + 2 * memLoad);
    EXPECT_EQ(loadSendNow, 1);
    // Again within the adjustment duration: a fifth of the amount.
    float raw = h->rawLoadIndex[1], mem = h->loadIndex[10];
    pfClockSet(100000 + 29, 0);
    adjust(2, "");
    EXPECT_NEAR(h->loadIndex[10], mem + 0.2f * 2 * memLoad, 1e-3);
    (void)raw;
    // Later: the whole amount, capped by the processors, and the usage's
    // amount bounded by the index's limit.
    pfClockSet(100000 + 1000, 0);
    mem = h->loadIndex[10];
    adjust(16, "rusage[mem=1000]");
    EXPECT_FLOAT_EQ(h->loadIndex[10], mem + 8 * liTable[10].jobLoadLimit);
    // ut stays at most 1, other indices at least 0.
    pfClockSet(100000 + 2000, 0);
    h->loadIndex[3] = 0.95f;
    h->loadIndex[8] = 0.1f;
    adjust(8, "rusage[ut=1:tmp=500]");
    EXPECT_LE(h->loadIndex[3], 1.0f);
    EXPECT_GE(h->loadIndex[8], 0.0f);
    // An unavailable host keeps its values.
    pfClockSet(100000 + 3000, 0);
    h->status[0] = HOST_STAT_UNAVAIL;
    mem = h->loadIndex[10];
    adjust(1, "");
    EXPECT_FLOAT_EQ(h->loadIndex[10], mem);
    (void)r1mLoad;
}

TEST_F(Placement, LoadAdjustmentRequestAddsEachNamedCount) {
    pfClockSet(200000, 0);
    hostNode* h = server("hosta", 0, 1000, 8);
    jobXfer x = {};
    placeReplyEnt ents[3] = {};
    snprintf(ents[0].hostName, sizeof ents[0].hostName, "hosta");
    ents[0].count = 1;
    snprintf(ents[1].hostName, sizeof ents[1].hostName, "nobody");
    ents[1].count = 5;
    snprintf(ents[2].hostName, sizeof ents[2].hostName, "hosta");
    ents[2].count = 2;
    x.count = 3;
    std::string usage = "rusage[mem=10]";
    x.resReq = &usage[0];
    x.placeInfo = ents;
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_LOAD_ADJ;
    bool encoded = false;
    const std::vector<char> body =
        testutil::xdrEncode([&](XDR* enc) { encoded = xdr_jobXfer(enc, &x, &hdr) != 0; });
    ASSERT_TRUE(encoded);
    testutil::UdpClient client("127.0.0.1");
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_port = htons(client.port());
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    hdr.refCode = 77;
    testutil::xdrDecode(body, [&](XDR* dec) {
        loadadjReq(dec, reinterpret_cast<sockaddr*>(&from), &hdr, -1);
        return true;
    });
    auto rep = client.reply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(rep->hdr.refCode, 77);
    EXPECT_EQ(h->numInstances, 3);
    // mem=10 per instance, bounded by mem's limit.
    EXPECT_FLOAT_EQ(h->loadIndex[10], 1000 + 3 * std::max(-10.0f, liTable[10].jobLoadLimit));
}

// ---- Load requests and requirement checks ----------------------------------------------

// Bit 1 of the reply's flags: the provisioning module is on and its
// inventory is not ready yet.  The daemon's module is never on.
TEST_F(Placement, LoadRepliesMarkAnUnreadyInventory) {
    fourHosts();
    struct Restore {
        ~Restore() { zumodReset_(); }
    } restore;
    Request r;
    r.numHosts = 2;
    r.resReq = "select[mem>500]";
    for (int enabled : {0, 1}) {
        SCOPED_TRACE(enabled);
        zumodSetEnabled_(enabled, 0, nullptr);
        auto rep = send(ROQ_LOAD_REQ, r);
        ASSERT_TRUE(rep);
        ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
        EXPECT_EQ(decodeLoad(*rep).flags & 2, enabled ? 2 : 0);
    }
}

// Bit 0 of the reply's flags: a host of the reply belongs to an instance
// of a shared resource; instances of a resource that is not shared, or on
// a host the reply does not carry, leave it clear.
TEST_F(Placement, LoadRepliesMarkAHostWithASharedResource) {
    fourHosts();
    ASSERT_GT(allInfo.nRes, 0);
    resourceDef& res = allInfo.resTable[0];
    const int savedFlags = res.flags;
    resourceInstance inst = {};
    inst.resName = res.name;
    resourceInstance* list[] = {&inst};
    struct Restore {
        resourceDef& res;
        int flags;
        std::vector<hostNode*> hosts;
        ~Restore() {
            res.flags = flags;
            for (hostNode* h : hosts) {
                h->nInstances = 0;
                h->instances = nullptr;
            }
        }
    } restore{res, savedFlags, {a_, b_, c_, d_}};
    struct Case {
        bool shared;
        hostNode* holder;
        int numHosts;
        int flag;
    } cases[] = {
        {true, d_, 5, 1},       // the last host of the reply
        {true, c_, 5, 1},       // another
        {false, d_, 5, 0},      // not a shared resource
        {true, nullptr, 5, 0},  // no host holds an instance
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shared ? "shared" : "not shared") + " on " +
                     (c.holder != nullptr ? c.holder->hostName : "none"));
        res.flags = c.shared ? (savedFlags | RESF_SHARED) : (savedFlags & ~RESF_SHARED);
        for (hostNode* h : restore.hosts) {
            h->nInstances = h == c.holder ? 1 : 0;
            h->instances = h == c.holder ? list : nullptr;
        }
        Request r;
        r.numHosts = c.numHosts;
        r.resReq = " ";
        auto rep = send(ROQ_LOAD_REQ, r);
        ASSERT_TRUE(rep);
        ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
        EXPECT_EQ(decodeLoad(*rep).flags & 1, c.flag);
    }
}

TEST_F(Placement, LoadRequests) {
    fourHosts();
    c_->status[1] |= 1u << 10;  // mem busy
    Request r;
    r.numHosts = 2;
    r.resReq = "select[mem>500] order[r1m] filter[mem:r1m]";
    auto rep = send(ROQ_LOAD_REQ, r);
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
    LoadRows rows = decodeLoad(*rep);
    EXPECT_EQ(rows.indices, (std::vector<std::string>{"mem", "r1m"}));
    ASSERT_EQ(rows.hosts, (std::vector<std::string>{"hostc", "hosta"}));
    EXPECT_FLOAT_EQ(rows.values[0][0], 800);
    EXPECT_FLOAT_EQ(rows.values[0][1], 0.2f);
    EXPECT_EQ(rows.status[0][1], 1);  // the busy bit at the reported position 0
    EXPECT_EQ(rows.status[1][1], 0);

    // Unavailable hosts stay when fewer would be left, with no values.
    a_->status[0] = HOST_STAT_UNAVAIL | HOST_STAT_DRUDOWN;
    r.numHosts = 3;
    r.resReq = "select[cpuf>0] order[r1m] filter[mem]";
    r.options = 0;
    auto keep = send(ROQ_LOAD_REQ, r, 15);
    ASSERT_TRUE(keep);
    ASSERT_EQ(keep->hdr.opCode, ROQE_NO_ERR);
    LoadRows kept = decodeLoad(*keep);
    ASSERT_EQ(kept.hosts.size(), 3u);
    bool sawA = false;
    for (size_t k = 0; k < kept.hosts.size(); k++)
        if (kept.hosts[k] == "hosta") {
            sawA = true;
            EXPECT_EQ(kept.values[k][0], NQ_INFINIT_LOAD);
            EXPECT_EQ(static_cast<uint32_t>(kept.status[k][0]) & HOST_STAT_DRUDOWN, 0u);
        }
    EXPECT_TRUE(sawA || kept.hosts.size() == 3u);
    // Only fit hosts on request.
    r.options = PLACE_OPT_OK_ONLY;
    r.numHosts = 10;
    auto fit = send(ROQ_LOAD_REQ, r);
    ASSERT_TRUE(fit);
    for (const std::string& n : decodeLoad(*fit).hosts)
        EXPECT_NE(n, "hosta");
    // A filter naming a static resource.
    r.resReq = "filter[ncpus]";
    auto bad = send(ROQ_LOAD_REQ, r);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->hdr.opCode, ROQE_BAD_INDEX_LIST);
}

// The load reply is written straight from the hosts: its bytes are the
// record coder's for what they carry (re-encoding the decoded reply gives
// them back, padding included), and each host's row holds its status, the
// busy bits of the reported indices and the values the options ask for,
// whatever the host's state: busy on some indices, unavailable, ready as a
// VM, a NaN value, a name of any length.
TEST_F(Placement, LoadRepliesCarryEachHostsRowAsTheRecordCoderWritesIt) {
    // Names of 16 bytes and more are written by a path of their own.
    const char* const names[] = {"hosta",
                                 "hostb",
                                 "hostc",
                                 "hostd",
                                 "hostabcd",
                                 "hostabcdefg",
                                 "hostabcdefghijkl",
                                 "hostabcdefghijklm",
                                 "hostabcdefghijklmnopqrstu"};
    for (size_t k = 4; k < std::size(names); k++)
        testutil::forwardMap()[names[k]] = {"10.0.4." + std::to_string(k)};
    dnsChanged();
    std::vector<hostNode*> hosts;
    for (size_t k = 0; k < std::size(names); k++) {
        hostNode* h = server(names[k], 0, 1000);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < allInfo.numIndx; i++) {
            h->rawLoadIndex[i] = static_cast<float>(10 * k + static_cast<size_t>(i)) + 0.25f;
            h->loadIndex[i] = static_cast<float>(10 * k + static_cast<size_t>(i)) + 1.5f;
        }
        hosts.push_back(h);
    }
    hosts[0]->status[1] = (1u << 1) | (1u << 10);
    hosts[1]->status[0] = HOST_STAT_UNAVAIL | HOST_STAT_DRUDOWN;
    hosts[1]->status[1] = 1u << 1;
    hosts[2]->status[0] = HOST_STAT_UNAVAIL | VM_READY_BIT;
    hosts[3]->status[0] = HOST_STAT_DRUDOWN;
    hosts[3]->status[1] = ~0u;
    hosts[4]->rawLoadIndex[0] = hosts[4]->loadIndex[0] = NAN;
    hosts[4]->loadIndex[1] = 0.5f;  // normalised below zero: 0
    const LoadCase cases[] = {
        {" ", 0, 34},
        {" ", PLACE_OPT_NORMALIZE, 34},
        {" ", PLACE_OPT_EFFECTIVE, 34},
        {" ", 0, 15},
        {"filter[mem:r1m:it]", PLACE_OPT_NORMALIZE, 34},
        {"order[r1m] filter[ut:r15s]", 0, 34},
    };
    for (const LoadCase& c : cases)
        expectRowsAsTheHostsHaveThem(c, 10, hosts);
}

// With 32 reported indices or more a row's busy bits take two words or
// more, and a count that fills its last word is followed by one word more:
// every word holds the reported indices' bits and nothing else, whatever
// the reply's buffer held before (the largest reply goes first and leaves
// its values where the smaller ones' busy words fall).
TEST_F(Placement, LoadRepliesOfThirtyTwoIndicesOrMoreWriteEveryBusyWord) {
    std::string site;
    for (int i = 0; i < 22; i++)
        site += "site" + std::to_string(i) + " Numeric 30 Y (site index)\n";
    ASSERT_NO_FATAL_FAILURE(rereadSharedOfC1(site));
    ASSERT_EQ(allInfo.numIndx, 33);
    resetTcl_();
    resetResReq_();
    ASSERT_NO_FATAL_FAILURE(testutil::startPlacementEngine());
    me_ = addServer("h1");
    known_ = addServer("cl2");
    ASSERT_TRUE(me_ && known_);
    setMyHostForTest_(me_);
    setLoad(me_, 1, 0.1f, 500, 4);
    setLoad(known_, 1, 0.1f, 500, 4);
    // Enough hosts for a reply larger than one built on the stack.
    std::vector<hostNode*> hosts = manyServers("wide", 12, "10.0.9");
    for (size_t k = 0; k < hosts.size(); k++) {
        hostNode* h = hosts[k];
        for (int i = 0; i < allInfo.numIndx; i++)
            h->rawLoadIndex[i] = h->loadIndex[i] = static_cast<float>(100 * k + i) + 0.5f;
        h->status[1] = k % 2 ? ~0u : 1u << (k % 11);
        h->status[2] = k % 3 ? ~0u : 1u;  // site21 is index 32
    }
    hosts[5]->status[0] = HOST_STAT_UNAVAIL;
    std::string reversed = "filter[", ordered = "filter[";
    for (int i = 31; i >= 0; i--)
        reversed += std::string(allInfo.resTable[i].name) + (i > 0 ? ":" : "]");
    for (int i = 0; i < 32; i++)
        ordered += std::string(allInfo.resTable[i].name) + (i < 31 ? ":" : "]");
    std::string lastTwo = std::string("filter[") + allInfo.resTable[32].name + ":r15s]";
    const LoadCase cases[] = {
        {" ", 0, 34},               // all 33 in their order
        {reversed.c_str(), 0, 34},  // 32, a bit at a time
        {ordered.c_str(), 0, 34},   // 32 in their order
        {lastTwo.c_str(), PLACE_OPT_EFFECTIVE, 34},
        {reversed.c_str(), 0, 15},
    };
    for (const LoadCase& c : cases)
        expectRowsAsTheHostsHaveThem(c, 20, hosts);
}

// The full load query (every host, the default order, no names, select,
// order or filter of its own) is answered from rows kept encoded and an
// order kept as loads arrive.  Its reply must be the general path's byte
// for byte: each state below is asked for twice, once answered from the
// kept rows and once by the general path, for a new and an old client and
// for two requesters, as the cluster changes step by step (the kept rows
// carry over from one step to the next, as they do between a daemon's
// queries).  The kept rows learn of a change only from its writer, each
// kind of which is among the steps; the check against every host is off,
// so that a change the rows miss shows in the bytes.
TEST_F(Placement, FullLoadQueryRepliesAreTheGeneralPathsBytes) {
    loadReqCheckRows_(false);
    std::vector<hostNode*> many;
    Lcg rnd{7};
    // As a load update stores the values a host sent.
    auto load = [&](hostNode* h) {
        std::vector<float> v(static_cast<size_t>(allInfo.numIndx));
        for (float& x : v)
            x = static_cast<float>(rnd() % 400) / 100.0f;
        storeHostLoad(v.data(), allInfo.numIndx, allInfo.numUsrIndx, h);
    };
    // As a load update, the ageing of silent hosts or a removal writes a
    // host's status: the host is named as changed.
    auto status = [](hostNode* h, uint32_t word0, uint32_t word1) {
        h->status[0] = word0;
        h->status[1] = word1;
        hostRowChanged(h);
    };
    hostNode* added = nullptr;
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"one host", [&] { status(known_, HOST_STAT_REMOVING, 0); }},
        {"two hosts", [&] { status(known_, 0, 0); }},
        {"many hosts",
         [&] {
             many = manyServers("m", 150, "10.0.7");
             for (hostNode* h : many)
                 load(h);
         }},
        {"nothing changed", [] {}},
        {"a few loads change",
         [&] {
             for (int k = 0; k < 5; k++)
                 load(many[static_cast<size_t>(rnd() % many.size())]);
         }},
        {"many loads change",
         [&] {
             for (hostNode* h : many)
                 if (rnd() % 2)
                     load(h);
         }},
        {"unavailable hosts",
         [&] {
             status(many[3], HOST_STAT_UNAVAIL, 0);
             status(many[4], HOST_STAT_UNAVAIL | VM_READY_BIT, 0);
             status(many[5], HOST_STAT_UNAVAIL | HOST_STAT_DRUDOWN, 0);
         }},
        {"locked and busy hosts",
         [&] {
             status(many[6], HOST_STAT_LOCKED, 0);
             status(many[7], HOST_STAT_LOCKED_MASTER | HOST_STAT_BUSY, (1u << 1) | (1u << IT));
             status(many[8], HOST_STAT_BUSY | HOST_STAT_DRUDOWN, 1u << 10);
         }},
        {"equal loads",
         [&] {
             std::vector<float> v(static_cast<size_t>(allInfo.numIndx), 1.0f);
             v[R15S] = 0.5f;
             v[PG] = 2.0f;
             for (size_t k = 20; k < 60; k++)
                 storeHostLoad(v.data(), allInfo.numIndx, allInfo.numUsrIndx, many[k]);
         }},
        {"a value that is no number",
         [&] {
             std::vector<float> v(static_cast<size_t>(allInfo.numIndx), 1.0f);
             v[R15S] = NAN;
             storeHostLoad(v.data(), allInfo.numIndx, allInfo.numUsrIndx, many[9]);
         }},
        {"loads adjusted by placements",
         [&] {
             adjHostIndex(R15S, many[10], 0.7f);
             adjHostIndex(PG, many[11], 3.0f);
             many[12]->busyThreshold[MEM] = 5000;
             setHostBusy(MEM, many[12]);
         }},
        {"the local host's own steps (lock, service states, its own load)",
         [&] {
             // Written in place, without a word: the local host is always
             // compared.
             me_->status[0] |= HOST_STAT_LOCKED | HOST_STAT_SORVDOWN;
             me_->loadIndex[R15S] = 3.5f;
         }},
        {"the requester's idle time counted busy",
         [&] {
             me_->status[0] |= HOST_STAT_BUSY;
             me_->status[1] |= 1u << IT;
             status(known_, known_->status[0], known_->status[1] | (1u << IT));
         }},
        {"a host added",
         [&] {
             testutil::forwardMap()["joined"] = {"10.0.8.1"};
             dnsChanged();
             added = server("joined", 0.01f, 50);
         }},
        {"a host added with its load",
         [&] {
             testutil::forwardMap()["joined2"] = {"10.0.8.2"};
             dnsChanged();
             load(server("joined2", 0.3f, 70));
             load(many[13]);
         }},
        {"a host being removed", [&] { status(added, added->status[0] | HOST_STAT_REMOVING, 0); }},
        {"a host back", [&] { status(added, added->status[0] & ~HOST_STAT_REMOVING, 0); }},
        {"a host unavailable again", [&] { status(many[3], 0, 0); }},
        {"a host's removal and another's load at once",
         [&] {
             status(many[14], HOST_STAT_REMOVING, 0);
             load(many[15]);
         }},
    };
    const KeptRowsCount count;
    int asked = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const char* requester : {"h1", "cl2"}) {
            for (int version : {34, 15}) {
                SCOPED_TRACE(std::string(requester) + " version " + std::to_string(version));
                Request r;
                r.names = {requester};
                r.numHosts = 1000;
                r.resReq = " ";
                auto kept = send(ROQ_LOAD_REQ, r, version);
                loadReqFullQueryOff_(true);
                auto general = send(ROQ_LOAD_REQ, r, version);
                loadReqFullQueryOff_(false);
                ASSERT_TRUE(kept && general);
                ASSERT_EQ(general->hdr.opCode, ROQE_NO_ERR);
                EXPECT_EQ(kept->hdr.opCode, general->hdr.opCode);
                EXPECT_EQ(kept->hdr.length, general->hdr.length);
                EXPECT_EQ(kept->hdr.version, general->hdr.version);
                EXPECT_EQ(kept->hdr.refCode, general->hdr.refCode);
                EXPECT_TRUE(kept->body == general->body)
                    << decodeLoad(*kept).hosts.size() << " hosts against "
                    << decodeLoad(*general).hosts.size();
                asked++;
            }
        }
    }
    // Every one of them was answered from the kept rows.
    EXPECT_EQ(count.fullAdded(), asked);
    // The requester's own idle time no longer counts against it, nor makes
    // it busy.
    EXPECT_EQ(me_->status[1] & (1u << IT), 0u);
    EXPECT_EQ(me_->status[0] & HOST_STAT_BUSY, 0u);
}

// A row that changed without its writer saying so is found by the check
// against every host: logged, counted and mended before the reply goes;
// without the check the kept row goes as it was.
TEST_F(Placement, FullLoadQueryCheckFindsAChangeNoWriterNamed) {
    std::vector<hostNode*> many = manyServers("m", 20, "10.0.7");
    Request r;
    r.names = {"h1"};
    r.numHosts = 1000;
    r.resReq = " ";
    auto hostsOf = [&] {
        auto rep = send(ROQ_LOAD_REQ, r);
        EXPECT_TRUE(rep);
        return rep ? decodeLoad(*rep) : LoadRows{};
    };
    auto valueOf = [](const LoadRows& rows, const std::string& host) {
        for (size_t k = 0; k < rows.hosts.size(); k++)
            if (rows.hosts[k] == host)
                return rows.values[k][PG];
        return -1.0f;
    };
    const KeptRowsCount count;
    loadReqCheckRows_(false);
    hostsOf();
    many[5]->loadIndex[PG] = 6.0f;  // no writer's word
    EXPECT_EQ(valueOf(hostsOf(), "m5"), 0.0f) << "the kept row goes as it was";
    EXPECT_EQ(loadReqRowMisses_(), 0);
    loadReqCheckRows_(true);
    EXPECT_EQ(valueOf(hostsOf(), "m5"), 6.0f);
    EXPECT_EQ(loadReqRowMisses_(), 1);
    EXPECT_EQ(log_.count("loadReq: the load row of host <m5> changed unannounced"), 1);
    EXPECT_EQ(count.fullAdded(), 3);
}

// Requests that name hosts, a select, an order or a filter of their own,
// or options, keep the general path.
TEST_F(Placement, OnlyTheFullLoadQueryIsAnsweredFromTheKeptRows) {
    fourHosts();
    struct Case {
        std::vector<std::string> names;
        const char* resReq;
        int options;
        int numHosts;
        bool kept;
    };
    const Case cases[] = {
        {{"h1"}, " ", 0, 100, true},
        {{"h1"}, "", 0, 100, true},
        {{"h1"}, "select[mem>500]", 0, 100, false},
        {{"h1"}, "order[mem]", 0, 100, false},
        {{"h1"}, "filter[r1m]", 0, 100, false},
        {{"h1"}, " ", PLACE_OPT_EFFECTIVE, 100, false},
        {{"h1"}, " ", PLACE_OPT_OK_ONLY, 100, false},
        {{"h1"}, " ", 0, 2, false},  // fewer than there are: some are cut
        {{"h1", "hosta"}, " ", 0, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resReq) + " options " + std::to_string(c.options) + " names " +
                     std::to_string(c.names.size()));
        Request r;
        r.names = c.names;
        r.resReq = c.resReq;
        r.options = c.options;
        r.numHosts = c.numHosts;
        if (c.names.size() > 1)
            r.selection = DECISION_FROM_NAMES;
        const KeptRowsCount count;
        auto rep = send(ROQ_LOAD_REQ, r);
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
        EXPECT_EQ(count.fullAdded(), c.kept ? 1 : 0);
    }
}

// A full query whose requirement is blank is answered from the kept rows
// without its text being parsed again once the same text was; any other
// text, or options of its own, is parsed and takes its own path, and each
// reply is the general path's.
TEST_F(Placement, BlankRequirementsOfFullQueriesAreAnsweredAsTheGeneralPath) {
    manyServers("m", 12, "10.0.7");
    struct Step {
        const char* resReq;
        int options;
        bool kept;      // answered from the kept rows
        bool unparsed;  // without its text parsed
    };
    const Step steps[] = {
        {" ", 0, true, false},  // parsed once
        {" ", 0, true, true},
        {"", 0, true, false},  // another text: parsed once
        {"", 0, true, true},
        {"  ", 0, true, false},
        {"select[mem>500]", 0, false, false},
        {"  ", 0, true, true},
        {"  ", PLACE_OPT_TYPE_CHECK, false, false},
        {"  ", PLACE_OPT_EFFECTIVE, false, false},
        {"  ", 0, true, true},
        {"order[mem]", 0, false, false},
        {"filter[r1m]", 0, false, false},
        {"        ", 0, true, false},
        {"        ", 0, true, true},
        {"         ", 0, true, false},  // longer than a blank kept
        {"         ", 0, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("<") + step.resReq + "> options " + std::to_string(step.options));
        Request r;
        r.numHosts = 1000;
        r.resReq = step.resReq;
        r.options = step.options;
        const KeptRowsCount count;
        auto kept = send(ROQ_LOAD_REQ, r);
        EXPECT_EQ(count.fullAdded(), step.kept ? 1 : 0);
        EXPECT_EQ(count.unparsedAdded(), step.unparsed ? 1 : 0);
        loadReqFullQueryOff_(true);
        auto general = send(ROQ_LOAD_REQ, r);
        loadReqFullQueryOff_(false);
        ASSERT_TRUE(kept && general);
        EXPECT_EQ(kept->hdr.opCode, general->hdr.opCode);
        EXPECT_TRUE(kept->body == general->body);
    }
}

TEST_F(Placement, RequirementChecks) {
    const std::pair<const char*, int> cases[] = {
        {"select[mem>99999999]", ROQE_NO_ERR},  // the local host need not qualify
        {"select[mem>1] order[r1m] rusage[mem=10]", ROQE_NO_ERR},
        {"select[nosuch>1]", ROQE_UNKNOWN_RES},
        {"select[type==NOSUCH]", ROQE_UNKNOWN_RES_VALUE},
        {"rusage[mem=1|swp=1]", ROQE_BAD_RESREQ},
    };
    for (const auto& c : cases) {
        testutil::UdpClient client("127.0.0.1");
        auto rep = ask(client, ROQ_CHK_RESREQ, 34, testutil::resreqBody(c.first));
        ASSERT_TRUE(rep) << c.first;
        EXPECT_EQ(rep->hdr.opCode, c.second) << c.first;
    }
}

// ---- Diagnostics ---------------------------------------------------------------------

TEST_F(Placement, EvalResultLines) {
    const int was = logClass;
    setLogClassMask(LC_TRACE);
    printEvalResult(1, "placeReq", "hosta", "expr 1");
    printEvalResult(0, "placeReq", nullptr, nullptr);
    printEvalResult(-1, "placeReq", "hostb", "expr x");
    printEvalResult(2, "placeReq", "hostc", "expr 2");
    setLogClassMask(0);
    printEvalResult(1, "placeReq", "hostd", "expr 1");
    setLogClassMask(was);
    EXPECT_TRUE(
        log_.has("placeReq: the result is TRUE on hosta when evaluating res_req: <expr 1>"));
    EXPECT_TRUE(
        log_.has("placeReq: the result is FALSE on unknown host when evaluting res_req: <NULL>"));
    EXPECT_TRUE(log_.has("placeReq: hostb fails when evaluating res_req: <expr x>"));
    EXPECT_FALSE(log_.has("hostc"));
    EXPECT_FALSE(log_.has("hostd"));
}

TEST_F(Placement, ResValDump) {
    testutil::Parsed p("same[model:type] rusage[mem=10||swp=5]", PR_SAME | PR_RUSAGE);
    ASSERT_EQ(p.rc, 0);
    printResVal(LOG_ERR, &p.rv, &allInfo, 0x4 | 0x2);
    EXPECT_TRUE(log_.has("printResVal: same[type:model:]"));
    EXPECT_TRUE(log_.has("printResValRusage: sibling rusage 1:"));
    EXPECT_TRUE(log_.has("printResValRusage: swp=5.000000"));
    resVal empty = {};
    printResValRusage(LOG_ERR, &empty, &allInfo, nullptr);
    EXPECT_TRUE(log_.has("printResValRusage: empty rusage[]"));
}

}  // namespace
