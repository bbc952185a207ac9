// Placement and load requests answered by a master of 100, 1,000 and 10,000
// hosts.  The master is made in this process as the daemon makes it: the
// parameter, hosts, shared and cluster files of a generated cluster are read
// by the start-up configuration, which also opens the daemon's UDP socket.
// Every host then gets a load vector (as load updates would give it), and
// each iteration is one request from a loopback client, served as the
// daemon's loop serves it (the batch receive, then the turns) and answered
// on the socket.
//
// Only the serving is timed (the thread's CPU time around the dispatch), so
// the figure is the server's CPU per request.  Each request selects with
// select[mem>500] and orders with order[r1m].  Target: a placement or load
// request over 1,000 hosts in at most 133 us of server CPU.  The Strict
// variants run the same requests with the strict syntax, judged by the
// typed select engine instead of the Tcl evaluator.
//
// BM_PlacementWorstSelect serves placement requests whose select is one of
// the costliest of at most 512 bytes found (worstSelects), with every host
// available and with all but the master unavailable, in both syntaxes.
// Target at 1,000 hosts: none costs more than 10 times select[mem>500]
// (select 0) in the same state, and select[mem>500] with the hosts
// unavailable at most twice what it costs with all available.  After the
// run the program prints every such select's ratio, costliest first.
//
// BM_PlacementGeneratedSelects serves placement requests with random
// selects of at most 512 bytes over the cluster's names, functions and
// operators (testsupport/selectgen.h, the generator the direct evaluator's
// test draws from; fixed seed, kGenerated of them; typed ones, as the
// strict syntax requires, for the typed engine), in both syntaxes, with
// every host available and with all but the master unavailable.  Each is
// served a few times and its cheapest serving set against the cheapest of
// select[mem>500] in the same state: the worst ratio and its select are
// printed after the run (target at 1,000 hosts: at most 10x); the costliest
// few are served again as often as select[mem>500] before they count.  A strict
// select can be refused (3) on the master's own values, when its arithmetic
// is not finite there (a division by zero): those are counted apart.
//
// BM_PlacementSelect* measure the select alone: every host of the cluster
// judged by one select, written in the legacy syntax for the Tcl evaluator
// and in the strict syntax for the typed engine (items per second = host
// evaluations per second).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startkeys.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/paramsync.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/udpserve.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/election.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testsupport/selectgen.h"
#include "bench/support/benchcluster.h"
#include "msg/header.h"
#include "msg/initenv.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "tests/support/udpclient.h"
#include "util/confread.h"
#include "util/logger.h"

namespace {

// The request body: hosts wanted, requirement, the requester h1.
std::vector<char> encodeRequest(int numHosts,
                                const std::string& requirement = "select[mem>500] order[r1m]") {
    testutil::DecisionAsk a;
    a.names = {"h1"};
    a.numHosts = numHosts;
    a.resReq = requirement;
    return testutil::decisionBody(a);
}

// One master per process: the start-up configuration runs once, so the
// cluster size is chosen by the first benchmark that runs (see main).
struct Master {
    bench::TempDir conf, logs;
    int port = 0;
    int hosts = 0;
    int client = -1;
    sockaddr_in to = {};
    bool ready = false;
};

Master& master() {
    static Master m;
    return m;
}

// The shared file with as many host types, models and resources as a large
// cluster defines, so that selects over many different ones are accepted
// and judged: types T0..T63, models M0..M63, Boolean resources b0..b63,
// string resources s0..s15 and numeric ones n0..n15 beside the generated
// cluster's own, which its hosts keep.
void writeWideShared(const std::string& dir) {
    std::string types = "NTX64\n", models = "X64 60 (EM64T_2400_IntelRXeon)\n",
                res = "linux Boolean - - (Linux)\n";
    for (int k = 0; k < 64; k++) {
        types += "T" + std::to_string(k) + "\n";
        models += "M" + std::to_string(k) + " " + std::to_string(10 + k) + " (A" +
                  std::to_string(k) + ")\n";
        res += "b" + std::to_string(k) + " Boolean - - (B)\n";
    }
    for (int k = 0; k < 16; k++) {
        res += "s" + std::to_string(k) + " String - - (S)\n";
        res += "n" + std::to_string(k) + " Numeric - N (N)\n";
    }
    FILE* f = fopen((dir + "/nqx.shared").c_str(), "w");
    if (f == nullptr)
        return;
    fprintf(f,
            "Begin HostType\nTYPENAME\n%sEnd HostType\n"
            "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n%sEnd HostModel\n"
            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n%sEnd "
            "Resource\n"
            "Begin Cluster\nCLUSTERNAME SERVERS\nb1 (h0)\nEnd Cluster\n",
            types.c_str(), models.c_str(), res.c_str());
    fclose(f);
}

bool buildMaster(int n) {
    Master& m = master();
    if (m.ready)
        return m.hosts == n;
    m.hosts = n;
    m.port = bench::freePort(37500);
    bench::writeCluster(m.conf.path(), m.logs.path(), n, m.port);
    writeWideShared(m.conf.path());
    setenv("VIRTUAL_HOSTNAME", "h0", 1);
    setenv("NQX_ENVDIR", m.conf.path().c_str(), 1);
    setEnvDir(m.conf.path().c_str());
    if (initenv_(roqParams, envDir) != 0) {
        fprintf(stderr, "bench: the parameter file of %s was not read\n", envDir);
        return false;
    }
    useNqxParamPrefix();
    nq_openlog("roq", m.logs.path().c_str(), 0, "LOG_ERR");
    setROQParams(nqxParamPairs);
    parseMasterList_();
    roqSettingsForTest_().masterCandidate = isMasterListUndefined_();
    if (allocUdpBuffer() != 0)
        return false;
    int readLoadFlag = 0;
    initAndConfig(0, &readLoadFlag);
    setMasterMe(1);

    // Load vectors: r1m and free memory spread over the hosts, so the
    // requirement keeps most of them and the order has work to do.
    int k = 0;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr, k++) {
        for (int i = 0; i < allInfo.numIndx; i++)
            h->loadIndex[i] = h->rawLoadIndex[i] = 0;
        h->loadIndex[1] = h->rawLoadIndex[1] = static_cast<float>(k % 97) / 50.0f;
        h->loadIndex[10] = h->rawLoadIndex[10] = static_cast<float>(200 + (k * 37) % 4000);
        h->statInfo.maxCpus = 8;
        h->statInfo.maxMem = 64000;
        h->statInfo.maxSwap = 64000;
        h->statInfo.maxTmp = 64000;
        for (int w = 0; w < allInfo.numIndx / 32 + 2; w++)
            h->status[w] = 0;
        h->inactivityCount = 0;
    }

    m.client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (bind(m.client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return false;
    m.to.sin_family = AF_INET;
    m.to.sin_port = htons(static_cast<uint16_t>(m.port));
    inet_pton(AF_INET, "127.0.0.1", &m.to.sin_addr);
    m.ready = true;
    return true;
}

double threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void serve(benchmark::State& state, int code, int numHosts,
           const std::string& requirement = "select[mem>500] order[r1m]") {
    if (!buildMaster(static_cast<int>(state.range(0)))) {
        state.SkipWithError("no master of this size in this process (see main)");
        return;
    }
    Master& m = master();
    std::vector<char> request =
        testutil::UdpClient::request(code, 34, encodeRequest(numHosts, requirement));
    char reply[65536];
    size_t replyBytes = 0;
    // One request first, not measured: the first builds what the later ones
    // reuse (the sender's name, the compiled select), once per process or
    // select, which would land in whichever run comes first.
    sendto(m.client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&m.to),
           sizeof m.to);
    testutil::serveUdpWaiting();
    pollfd first = {m.client, POLLIN, 0};
    if (poll(&first, 1, 1000) == 1)
        recv(m.client, reply, sizeof reply, 0);
    for (auto _ : state) {
        sendto(m.client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&m.to),
               sizeof m.to);
        double start = threadCpu();
        testutil::serveUdpWaiting();
        state.SetIterationTime(threadCpu() - start);
        pollfd p = {m.client, POLLIN, 0};
        ssize_t n = poll(&p, 1, 1000) == 1 ? recv(m.client, reply, sizeof reply, 0) : -1;
        if (n <= 0) {
            state.SkipWithError("no reply");
            return;
        }
        replyBytes = static_cast<size_t>(n);
    }
    state.counters["reply_bytes"] = static_cast<double>(replyBytes);
    XDR x;
    xdrmem_create(&x, reply, static_cast<u_int>(replyBytes), XDR_DECODE);
    ZEBHeader h;
    state.counters["reply_code"] = xdr_ZEBHeader(&x, &h) ? h.opCode : -1;
    xdr_destroy(&x);
    state.SetItemsProcessed(state.iterations());
}

void BM_PlacementRequest(benchmark::State& state) {
    serve(state, ROQ_PLACEMENT, 1);
}

void BM_LoadRequest(benchmark::State& state) {
    serve(state, ROQ_LOAD_REQ, 10);
}

// The typed engine beside the Tcl evaluator, as a strict daemon has it.
bool startTypedEngine() {
    static int started = -1;
    if (started < 0) {
        tclNqInfo* info = getTclNqInfo();
        started = info != nullptr && initNewParser(info) == 0 ? 1 : 0;
        freeTclNqInfo(info);
    }
    return started == 1;
}

void strictServe(benchmark::State& state, int code, int numHosts) {
    if (!buildMaster(static_cast<int>(state.range(0))) || !startTypedEngine()) {
        state.SkipWithError("no master or no typed engine");
        return;
    }
    roqSettingsForTest_().newParser = 1;
    serve(state, code, numHosts);
    roqSettingsForTest_().newParser = 0;
}

void BM_PlacementRequestStrict(benchmark::State& state) {
    strictServe(state, ROQ_PLACEMENT, 1);
}

void BM_LoadRequestStrict(benchmark::State& state) {
    strictServe(state, ROQ_LOAD_REQ, 10);
}

// The costliest requirements of at most 512 bytes found, each a select
// section that repeats one form as often as it fits: long chains of "|",
// "||" and "&&" over load values, Boolean and string resources, host-name
// comparisons (a name-cache look-up each), deep nesting and rows of prefix
// operators, integer products that leave 64 bits (Tcl's big integers),
// divisions by zero, comma alternatives, and rows of arithmetic and
// comparisons over load values and constants.  The first is the reference.
std::string fill(const std::string& head, const std::string& term, const std::string& sep,
                 const std::string& tail) {
    std::string body = term;
    while (head.size() + body.size() + sep.size() + term.size() + tail.size() <= 512)
        body += sep + term;
    return head + body + tail;
}

std::string nested(const std::string& open, const std::string& inner, const std::string& close) {
    std::string o, c;
    while (9 + o.size() + open.size() + inner.size() + c.size() + close.size() <= 512) {
        o += open;
        c += close;
    }
    return "select[" + o + inner + c + "]";
}

// A select of as many different terms as fit: each term made by term(k).
template <typename Term>
std::string distinct(const std::string& sep, Term term) {
    std::string body = term(0);
    for (int k = 1; 9 + body.size() + sep.size() + term(k).size() <= 512; k++)
        body += sep + term(k);
    return "select[" + body + "]";
}

std::vector<std::string> worstSelects() {
    static const char* const kIndices[] = {
        "r15s", "r1m", "r15m",  "ut",   "pg",     "io",     "ls",     "it",     "tmp",
        "swp",  "mem", "ncpus", "cpuf", "ndisks", "maxmem", "maxswp", "maxtmp", "rexpri"};
    static const char* const kStatus[] = {"ok",     "busy",    "lockU",  "lockW",
                                          "lock",   "lockM",   "lockUW", "lockUM",
                                          "lockWM", "lockUWM", "unavail"};
    return {
        "select[mem>500]",
        fill("select[", "d(linux)", "|", "]"),
        fill("select[", "type==NTX64", "|", "]"),
        fill("select[", "hname==h1", "||", "]"),
        fill("select[", "hname==nosuch", "|", "]"),
        fill("select[", "status==ok", "&", "]"),
        fill("select[", "mem>1", "&&", "]"),
        fill("select[", "mem<1", "||", "]"),
        fill("select[", "1", "||", "]"),
        fill("select[", "linux", "|", "]"),
        fill("select[", "mem>1", ",", "]"),
        fill("select[", "mem/0>1", "||", "]"),
        fill("select[", "maxmem", "*", ">0]"),
        fill("select[", "r1m+mem*swp-ut", "<", "]"),
        nested("(", "mem>1", ")"),
        nested("!", "mem>1", ""),
        nested("(mem>1||", "mem>1", ")"),
        fill("select[", "defined(linux)", "&&", "]"),
        distinct("||", [](int k) { return "hname==h" + std::to_string(k + 2); }),
        distinct("|", [](int k) { return std::string("status==") + kStatus[k % 11]; }),
        distinct("&&", [](int k) { return std::string(kIndices[k % 18]) + ">=0"; }),
        distinct("&&", [](int k) { return "mem>" + std::to_string(k); }),
        fill("select[", "maxmem*maxmem*maxmem*maxmem", "/", ">0]"),
        fill("select[", "maxmem", "*", ">100000000000000000000.5]"),
        fill("select[(", "maxmem", "*",
             ")/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/3/"
             "3/3/3/3/3>0]"),
        fill("select[", "mem>0500", "||", "]"),
        fill("select[", "1", "+", ">0]"),
        fill("select[mem", "+1", "", ">0]"),
        fill("select[", "ut", "+it+", ">0]"),
        fill("select[", "-ut", "", ">0]"),
        fill("select[", "ut<it", "==", "]"),
        fill("select[", "(ut<it)", "|", "]"),
        fill("select[", "ut+1.5", "<", "]"),
        distinct("&&", [](int k) { return "hname!=h" + std::to_string(k + 2); }),
        fill("select[", "!-", "", "mem]"),
        distinct("==", [](int k) { return "(mem>" + std::to_string(k) + ")"; }),
        fill("select[", "mem+1<ut+1", "<", "]"),
        distinct("&&", [](int k) { return "type!=T" + std::to_string(k); }),
        distinct("||", [](int k) { return "hname<h" + std::to_string(k + 2); }),
        fill("select[", "ut*it", "-", ">0]"),
        distinct("&&", [](int k) { return "hname!=h" + std::to_string(k + 2) + "&&mem>0"; }),
        distinct("&&", [](int k) { return "hname>=g" + std::to_string(k); }),
        distinct("&&", [](int k) { return "model!=M" + std::to_string(k); }),
        distinct("&&",
                 [](int k) {
                     static const char* const kOps[] = {"!=", ">=", "<=", ">", "<", "=="};
                     return std::string("status") + kOps[k / 11 % 6] + kStatus[k % 11];
                 }),
        distinct("||", [](int k) { return "defined(b" + std::to_string(k % 64) + ")"; }),
        distinct(
            "&&",
            [](int k) { return "(ut<" + std::to_string(k) + "||it>" + std::to_string(k) + ")"; }),
        distinct("+", [](int k) { return "ut/" + std::to_string(k + 1); }),
        // Over the wide shared file's names (writeWideShared), and mixed.
        distinct("&&", [](int k) { return "defined(b" + std::to_string(k % 64) + ")"; }),
        distinct("&&", [](int k) { return "b" + std::to_string(k % 64); }),
        distinct("||", [](int k) { return "b" + std::to_string(k % 64); }),
        distinct("&&",
                 [](int k) { return "n" + std::to_string(k % 16) + ">=" + std::to_string(k); }),
        distinct("||",
                 [](int k) { return "s" + std::to_string(k % 16) + "==v" + std::to_string(k); }),
        distinct("&&",
                 [](int k) { return "s" + std::to_string(k % 16) + ">=v" + std::to_string(k); }),
        distinct("&&", [](int k) { return "type>=T" + std::to_string(k % 64); }),
        distinct("&&",
                 [](int k) {
                     return k % 2 ? "model!=M" + std::to_string(k / 2 % 64)
                                  : "type!=T" + std::to_string(k / 2 % 64);
                 }),
        distinct("&&",
                 [](int k) {
                     return k % 2 ? "mem>" + std::to_string(k) : "hname>=g" + std::to_string(k);
                 }),
        distinct("||", [](int k) { return "mem==" + std::to_string(k) + ".5"; }),
        distinct("&&",
                 [](int k) {
                     return std::string(kIndices[k % 18]) + "<" + std::to_string(k + 1000000);
                 }),
        distinct("&&",
                 [](int k) {
                     return "defined(b" + std::to_string(k % 64) + ")&&mem>" + std::to_string(k);
                 }),
        fill("select[", "mem>9007199254740993", "&&", "]"),
        distinct(
            "&&",
            [](int k) { return "mem>" + std::to_string(k) + "&&ut<" + std::to_string(k + 1); }),
    };
}

// Every host but the master unavailable (status and no load values), as
// the master holds hosts it has not heard from; or all available again.
void setUnavailable(bool on) {
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        if (h == myHostPtr)
            continue;
        if (on) {
            h->status[0] |= 0x10000;
            for (int i = 0; i < allInfo.numIndx; i++)
                h->loadIndex[i] = NQ_INFINIT_LOAD;
        } else {
            h->status[0] &= ~0x10000u;
        }
    }
}

void BM_PlacementWorstSelect(benchmark::State& state) {
    if (!buildMaster(static_cast<int>(state.range(0)))) {
        state.SkipWithError("no master of this size in this process (see main)");
        return;
    }
    const std::vector<std::string> all = worstSelects();
    const std::string& text = all[static_cast<size_t>(state.range(1))];
    std::vector<std::pair<float, float>> kept;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
        kept.emplace_back(h->loadIndex[1], h->loadIndex[10]);
    if (state.range(2) != 0)
        setUnavailable(true);
    if (state.range(3) != 0 && !startTypedEngine()) {
        state.SkipWithError("no typed engine");
        return;
    }
    roqSettingsForTest_().newParser = state.range(3) != 0 ? 1 : 0;
    serve(state, ROQ_PLACEMENT, 1, text);
    roqSettingsForTest_().newParser = 0;
    setUnavailable(false);
    size_t k = 0;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr, k++) {
        for (int i = 0; i < allInfo.numIndx; i++)
            h->loadIndex[i] = h->rawLoadIndex[i];
        h->loadIndex[1] = kept[k].first;
        h->loadIndex[10] = kept[k].second;
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.SetLabel(text.substr(0, 48));
}

// The server CPU of one request, the cheapest of reps servings, and its
// reply code (-1 for none).
double cheapestServing(const std::vector<char>& request, int reps, int* replyCode) {
    Master& m = master();
    char reply[65536];
    double best = 1e9;
    *replyCode = -1;
    for (int k = 0; k < reps; k++) {
        sendto(m.client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&m.to),
               sizeof m.to);
        const double start = threadCpu();
        testutil::serveUdpWaiting();
        best = std::min(best, threadCpu() - start);
        pollfd p = {m.client, POLLIN, 0};
        const ssize_t n = poll(&p, 1, 1000) == 1 ? recv(m.client, reply, sizeof reply, 0) : -1;
        if (n >= 16) {
            XDR x;
            xdrmem_create(&x, reply, static_cast<u_int>(n), XDR_DECODE);
            ZEBHeader h;
            *replyCode = xdr_ZEBHeader(&x, &h) ? h.opCode : -1;
            xdr_destroy(&x);
        }
    }
    return best;
}

// The names of the generated cluster and of the wide shared file.
testutil::selectNames clusterNames(int hosts) {
    testutil::selectNames n;
    n.numeric = {"r15s",   "r1m",    "r15m",   "ut",     "pg",      "io",     "ls",
                 "it",     "tmp",    "swp",    "mem",    "ncpus",   "ndisks", "maxmem",
                 "maxswp", "maxtmp", "cpuf",   "rexpri", "cpu",     "login",  "idle",
                 "swap",   "server", "nprocs", "ncores", "nthreads"};
    for (int k = 0; k < 16; k++)
        n.numeric.push_back("n" + std::to_string(k));
    n.booleans = {"linux"};
    for (int k = 0; k < 64; k++)
        n.booleans.push_back("b" + std::to_string(k));
    testutil::selectNames::Text type{"type", {"NTX64", "any", "local"}},
        model{"model", {"X64", "any", "local"}},
        status{"status", {"ok", "busy", "lockU", "lockW", "lockM", "unavail"}}, hname{"hname", {}};
    for (int k = 0; k < 64; k += 7) {
        type.values.push_back("T" + std::to_string(k));
        model.values.push_back("M" + std::to_string(k));
    }
    for (int k = 0; k < hosts; k += hosts / 16 + 1)
        hname.values.push_back("h" + std::to_string(k));
    n.strings = {type, model, status, hname};
    for (int k = 0; k < 16; k++)
        n.strings.push_back({"s" + std::to_string(k), {"v" + std::to_string(k), "w"}});
    return n;
}

const int kGenerated = 2000;

struct GeneratedWorst {
    double ratio = 0;
    double cost = 0, base = 0;  // seconds of server CPU: the worst's, select[mem>500]'s
    std::string text;
    int served = 0;              // answered with 1 (placed) or 4 (no host)
    int onValues = 0;            // 3 for non-finite arithmetic on the master's own values
    std::map<int, int> replies;  // reply code: count
};

// Whether a strict select the master answered 3 was refused on its own
// host's values (a division by zero, a product past the float range: the
// typed engine refuses non-finite arithmetic) rather than on its text.
bool refusedOnOwnValues(const std::string& text) {
    resVal rv;
    initResVal(&rv);
    bool onValues = false;
    if (myHostPtr != nullptr &&
        parseResReq(text.c_str(), &rv, &allInfo, PR_SELECT | PR_STRICT) == 0 &&
        rv.selectStr != nullptr) {
        hostEvalInfo own;
        fillHostEvalInfo(&own, myHostPtr, myHostPtr, 1);
        onValues = evalSelectTyped(rv.selectStr, &own, 0) < 0 &&
                   strstr(lastSelectError(), "Floating point") != nullptr;
    }
    freeResVal(&rv);
    return onValues;
}
std::map<std::array<int, 2>, GeneratedWorst>& generatedWorst() {
    static std::map<std::array<int, 2>, GeneratedWorst> m;
    return m;
}

void BM_PlacementGeneratedSelects(benchmark::State& state) {
    if (!buildMaster(static_cast<int>(state.range(0))) || !startTypedEngine()) {
        state.SkipWithError("no master or no typed engine");
        return;
    }
    const int unavail = static_cast<int>(state.range(1));
    const int strict = static_cast<int>(state.range(2));
    std::vector<std::pair<float, float>> kept;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
        kept.emplace_back(h->loadIndex[1], h->loadIndex[10]);
    if (unavail)
        setUnavailable(true);
    roqSettingsForTest_().newParser = strict;
    GeneratedWorst worst;
    for (auto _ : state) {
        int code = 0;
        const std::vector<char> ref =
            testutil::UdpClient::request(ROQ_PLACEMENT, 34, encodeRequest(1, "select[mem>500]"));
        cheapestServing(ref, 3, &code);
        const double base = cheapestServing(ref, 30, &code);
        testutil::SelectGen gen(20261214, clusterNames(static_cast<int>(state.range(0))),
                                strict != 0);
        double total = 0;
        std::vector<std::pair<double, std::string>> costs;
        for (int k = 0; k < kGenerated; k++) {
            std::string text = gen.next(512);
            const std::vector<char> req =
                testutil::UdpClient::request(ROQ_PLACEMENT, 34, encodeRequest(1, text));
            const double cost = cheapestServing(req, 3, &code);
            total += cost;
            if (code == ROQE_NO_ERR || code == ROQE_NOT_ENOUGH_HOSTS)
                worst.served++;
            else if (strict && code == ROQE_BAD_RESREQ && refusedOnOwnValues(text))
                worst.onValues++;
            worst.replies[code]++;
            costs.emplace_back(cost, std::move(text));
        }
        state.SetIterationTime(total);
        // Three servings rank them; on a busy machine one preempted serving
        // decides the worst, so the costliest few are served as often as
        // the reference before their ratio counts.
        const size_t few = std::min<size_t>(costs.size(), 16);
        std::partial_sort(costs.begin(), costs.begin() + static_cast<long>(few), costs.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t k = 0; k < few && base > 0; k++) {
            const std::vector<char> req =
                testutil::UdpClient::request(ROQ_PLACEMENT, 34, encodeRequest(1, costs[k].second));
            const double cost = cheapestServing(req, 30, &code);
            if (cost / base > worst.ratio) {
                worst.ratio = cost / base;
                worst.cost = cost;
                worst.base = base;
                worst.text = costs[k].second;
            }
        }
    }
    roqSettingsForTest_().newParser = 0;
    setUnavailable(false);
    size_t k = 0;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr, k++) {
        for (int i = 0; i < allInfo.numIndx; i++)
            h->loadIndex[i] = h->rawLoadIndex[i];
        h->loadIndex[1] = kept[k].first;
        h->loadIndex[10] = kept[k].second;
    }
    state.counters["worst_ratio"] = worst.ratio;
    state.counters["served"] = worst.served;
    state.counters["on_values"] = worst.onValues;
    generatedWorst()[{unavail, strict}] = worst;
}

void printGeneratedWorst(int hosts) {
    if (generatedWorst().empty())
        return;
    printf(
        "\nGenerated selects (%d, at most 512 bytes) at %d hosts, worst cost against "
        "select[mem>500] in the same state and mode:\n",
        kGenerated, hosts);
    for (const auto& [key, w] : generatedWorst()) {
        std::string replies;
        for (const auto& [code, n] : w.replies)
            replies += " " + std::to_string(code) + ":" + std::to_string(n);
        printf(
            "  %6.1fx  %-6s %-11s (%.0f us against %.0f us; %d of %d answered 1 or 4; %d "
            "answered 3 on the master's own values; replies%s)  %s\n",
            w.ratio, key[1] ? "strict" : "Tcl", key[0] ? "unavailable" : "available", w.cost * 1e6,
            w.base * 1e6, w.served, kGenerated, w.onValues, replies.c_str(), w.text.c_str());
    }
}

const char* const kSelects[] = {
    "mem>500",
    "mem>500 && r1m<1.5 && ncpus>=2",
    "(mem>1000 || swp>100) && linux && type==any",
};

// Every host judged by select number state.range(1) in one syntax.
void selectHosts(benchmark::State& state, bool typed) {
    if (!buildMaster(static_cast<int>(state.range(0))) || !startTypedEngine()) {
        state.SkipWithError("no master or no typed engine");
        return;
    }
    const char* text = kSelects[state.range(1)];
    resVal rv;
    initResVal(&rv);
    const std::string req = std::string("select[") + text + "]";
    if (parseResReq(req.c_str(), &rv, &allInfo, PR_SELECT | (typed ? PR_STRICT : 0)) != 0) {
        freeResVal(&rv);
        state.SkipWithError("the select does not parse");
        return;
    }
    std::vector<hostEvalInfo> views;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        views.emplace_back();
        fillHostEvalInfo(&views.back(), h, myHostPtr, 0);
    }
    int matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (hostEvalInfo& v : views)
            matched += (typed ? evalSelectTyped(rv.selectStr, &v, 0)
                              : evalSelectTcl(rv.selectStr, &v, 0)) == 1;
    }
    state.counters["matched"] = matched;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(views.size()));
    state.SetLabel(text);
    freeResVal(&rv);
}

void BM_PlacementSelectTcl(benchmark::State& state) {
    selectHosts(state, false);
}

void BM_PlacementSelectTyped(benchmark::State& state) {
    selectHosts(state, true);
}

// The console report, and then the costliest selects against select[mem>500]
// in the same state and mode, costliest first, for the figures the target
// is stated in.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            int hosts = 0, select = 0, unavail = 0, strict = 0;
            if (!r.error_occurred &&
                sscanf(r.benchmark_name().c_str(), "BM_PlacementWorstSelect/%d/%d/%d/%d", &hosts,
                       &select, &unavail, &strict) == 4)
                times_[{select, unavail, strict}] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios(int hosts) const {
        const std::vector<std::string> texts = worstSelects();
        struct Row {
            double ratio;
            int select, unavail, strict;
        };
        std::vector<Row> rows;
        for (const auto& [key, t] : times_) {
            const auto ref = times_.find({0, key[1], key[2]});
            if (key[0] != 0 && ref != times_.end() && ref->second > 0)
                rows.push_back({t / ref->second, key[0], key[1], key[2]});
        }
        if (rows.empty())
            return;
        std::sort(rows.begin(), rows.end(),
                  [](const Row& a, const Row& b) { return a.ratio > b.ratio; });
        printf(
            "\nWorst 512-byte selects at %d hosts, cost against select[mem>500] in the same state "
            "and mode:\n",
            hosts);
        for (const Row& r : rows)
            printf("  %6.1fx  #%-2d %-6s %-13s %s\n", r.ratio, r.select,
                   r.strict ? "strict" : "Tcl", r.unavail ? "unavailable" : "available",
                   texts[static_cast<size_t>(r.select)].substr(0, 72).c_str());
        for (int strict = 0; strict < 2; strict++) {
            const auto all = times_.find({0, 0, strict});
            const auto none = times_.find({0, 1, strict});
            if (all != times_.end() && none != times_.end() && all->second > 0)
                printf(
                    "  select[mem>500] with all but the master unavailable (%s): %.2fx of all "
                    "available\n",
                    strict ? "strict" : "Tcl", none->second / all->second);
        }
    }

  private:
    std::map<std::array<int, 3>, double> times_;
};

}  // namespace

// The start-up configuration builds one cluster per process: each size runs
// in a process of its own, this program running itself once per size.
int main(int argc, char** argv) {
    const char* size = getenv("ROQ_BENCH_PLACE_HOSTS");
    if (size == nullptr) {
        int rc = 0;
        for (const char* n : {"100", "1000", "10000"}) {
            std::string cmd = "ROQ_BENCH_PLACE_HOSTS=" + std::string(n) + " '" + argv[0] + "'";
            for (int i = 1; i < argc; i++)
                cmd += std::string(" '") + argv[i] + "'";
            rc |= system(cmd.c_str());
        }
        return rc == 0 ? 0 : 1;
    }
    const int hosts = atoi(size);
    benchmark::RegisterBenchmark("BM_PlacementRequest", BM_PlacementRequest)
        ->Arg(hosts)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_LoadRequest", BM_LoadRequest)
        ->Arg(hosts)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_PlacementRequestStrict", BM_PlacementRequestStrict)
        ->Arg(hosts)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_LoadRequestStrict", BM_LoadRequestStrict)
        ->Arg(hosts)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    const int64_t worst = static_cast<int64_t>(worstSelects().size());
    std::vector<int64_t> selects;
    for (int64_t k = 0; k < worst; k++)
        selects.push_back(k);
    // Arguments: hosts, select, all but the master unavailable, strict mode.
    auto* worstRows =
        benchmark::RegisterBenchmark("BM_PlacementWorstSelect", BM_PlacementWorstSelect)
            ->ArgsProduct({{hosts}, selects, {0, 1}, {0, 1}})
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    // A fixed count of requests, for counting instructions under a
    // simulator (ROQ_BENCH_ITERATIONS=20 valgrind --tool=callgrind ...),
    // which are steadier than times on a shared machine.
    if (const char* n = getenv("ROQ_BENCH_ITERATIONS"); n != nullptr && atoi(n) > 0)
        worstRows->Iterations(atoi(n));
    // Arguments: hosts, all but the master unavailable, strict mode.
    benchmark::RegisterBenchmark("BM_PlacementGeneratedSelects", BM_PlacementGeneratedSelects)
        ->ArgsProduct({{hosts}, {0, 1}, {0, 1}})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (auto* fn : {BM_PlacementSelectTcl, BM_PlacementSelectTyped})
        benchmark::RegisterBenchmark(
            fn == BM_PlacementSelectTcl ? "BM_PlacementSelectTcl" : "BM_PlacementSelectTyped", fn)
            ->ArgsProduct({{hosts}, {0, 1, 2}})
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(hosts);
    printGeneratedWorst(hosts);
    benchmark::Shutdown();
    return 0;
}
