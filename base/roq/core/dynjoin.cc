// The join of a dynamic host.  The master candidates are asked in the
// order of the master list; a refusal by the master ends the daemon unless
// the automatic shut-down lets it linger.  From the loop each candidate is
// asked through a relay, so that one that does not answer holds no other
// request; the start-up wait, which has no relays, asks them in turn.
#include "base/roq/core/dynjoin.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/slavestart.h"
#include "base/roq/conf/startkeys.h"
#include "base/roq/core/control.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/periodic.h"
#include "base/roq/core/service.h"
#include "base/roq/core/shutdown.h"
#include "base/roq/core/slaveonly.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/sroqconf.h"
#include "msg/addr.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/procutil.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"

int slaveStartDone = 0;
int waitConfCandidateIndex = -1;

namespace {

const char kAdd[] = "addDynamicHost";

// The refusals that only an administrator can mend.
const char* refusalText(int err) {
    switch (err) {
        case NQE_PERMISSION:
            return "%s: outside of defined ZEB_HOST_ADDR_RANGE range - add request rejected by "
                   "master roq. Exiting";
        case 65:
            return "%s: is configured as a static client. Cannot convert to server.";
        case NQE_ADDHOST_DENIED:
            return "%s: Dynamic add Host request disabled by Master ROQ";
        default:
            return nullptr;
    }
}

// What the daemon says and does when the candidate did not add the host
// (nqerrno says why): a refusal only an administrator can mend ends it, or
// starts the automatic shut-down; any other failure is noted.
void candidateFailed(const char* cand, const char* port, const std::string& local) {
    if (const char* text = refusalText(nqerrno)) {
        nq_logmsg(LOG_ERR, text, local.c_str());
        if (!autoShutdown)
            ExitOnLogoff(kAdd);
        if (refusedSince == 0) {
            refusedSince = static_cast<time_t>(pfTime());
            nq_logmsg(LOG_INFO,
                      "%s: <%s> must be a NQX server to join the cluster; ROQ is exiting ...", kAdd,
                      local.c_str());
        }
        return;
    }
    struct addrinfo* ai = ns_getAddrinfoByName_(cand);
    if (ai != nullptr && ai->ai_addr != nullptr) {
        char addr[80];
        const char* text = sockaddr_ntop(ai->ai_addr, addr, sizeof addr, 0);
        if (local.size() < 64)
            nq_logmsg(LOG_INFO, "%s: Failed to add host %s to the cluster; master host %s (%s):%s.",
                      kAdd, local.c_str(), cand, text ? text : "", port);
        else
            nq_logmsg(LOG_WARNING,
                      "%s: The system could not add host %s to the cluster because the "
                      "length of the fully qualified domain name or host name exceeds %d "
                      "characters. The master host is %s (%s):%s. You can configure the "
                      "ZEB_STRIP_DOMAIN environment variable in the zeb.conf file to remove "
                      "the domain name.",
                      kAdd, local.c_str(), 63, cand, text ? text : "", port);
    } else {
        nq_logmsg(LOG_INFO,
                  "%s: Failed to add host %s to the cluster; master host %s:%s. Cannot get "
                  "the IP address of the master host.",
                  kAdd, local.c_str(), cand, port);
    }
    ns_freeAddrinfo_(ai);
}

}  // namespace

int sendAddDynamicHostReq(const char* master, const char* port, const char* hostName, int count,
                          char** keys, char** values) {
    if (master == nullptr || *master == '\0' || port == nullptr || *port == '\0' ||
        hostName == nullptr || *hostName == '\0' || count <= 0 || keys == nullptr ||
        values == nullptr)
        return -1;
    for (int i = 0; i < count; i++)
        if (keys[i] == nullptr || values[i] == nullptr)
            return -1;
    std::string name = hostName;
    hostAddReq req = {&name[0], count, keys, values};
    const int rc = callRoqSimple_(ROQ_ADD_HOST, &req, xdrCoder_<&xdr_hostAddReq>, nullptr, nullptr,
                                  master, callRoqWithTcp == 1 ? 4 : 0, nullptr);
    if (nqerrno == NQE_UNRESOLVABLE_IGNORED)
        nq_logmsg(LOG_WARNING,
                  "%s: The name of dynamical host <%s> cannot be resolved by master ROQ. "
                  "ZEB_DISABLE_UNRESOLVABLE_HOST mode is configured so the host has not been "
                  "added at this time. The system will keep trying to join cluster.",
                  "sendAddDynamicHostReq", hostName);
    return rc;
}

namespace {

// What a join sends: to each candidate of the master list, in order, the
// local host's name and its resources.
struct joinParts {
    std::vector<std::string> cands;
    std::string local;
    std::string port;
    std::vector<std::string> names, values;
    int count = 0;
};

// false after logging when the master list or the resources fail.
bool prepareJoin(joinParts* j) {
    char port[16];
    snprintf(port, sizeof port, "%d", static_cast<int>(ntohs(roqPort)));
    j->port = port;
    const char* list = roqParams[RQP_ZEB_MASTER_LIST].value;
    if (list == nullptr || *list == '\0') {
        char what[64];
        snprintf(what, sizeof what, "NULL %s_MASTER_LIST", paramPrefix);
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kAdd, what);
        return false;
    }
    if (strlen(list) > 511) {
        nq_logmsg(LOG_ERR, "%s: %s_MASTER_LIST is longer than %d characters", kAdd, paramPrefix,
                  511);
        return false;
    }
    const char* me = nq_getmyhostname2();
    j->local = me != nullptr ? me : "";
    if (parseLocalResources(&j->names, &j->values) != 0)
        return false;
    j->count =
        static_cast<int>(j->names.size() < j->values.size() ? j->names.size() : j->values.size());
    char buf[512];
    snprintf(buf, sizeof buf, "%s", list);
    char* save = nullptr;
    for (char* cand = strtok_r(buf, " \t", &save); cand != nullptr;
         cand = strtok_r(nullptr, " \t", &save))
        j->cands.push_back(cand);
    return true;
}

// The join the loop has out, if any, and whom to tell when it ends.
struct loopJoin {
    joinParts parts;
    size_t next = 0;
    std::function<void(int)> done;
};
std::unique_ptr<loopJoin> joinOut;

void endLoopJoin(int rc) {
    std::unique_ptr<loopJoin> run = std::move(joinOut);
    if (run != nullptr && run->done)
        run->done(rc);
}

void askNextCandidate();

void candidateAnswered(const std::string& cand, const relayAnswer& a) {
    if (joinOut == nullptr)
        return;
    if (a.answered && a.hdr.opCode == ROQE_NO_ERR) {
        endLoopJoin(0);
        return;
    }
    nqerrno = NQE_TIME_OUT;
    if (a.answered)
        roqReplyToErrno_(a.hdr.opCode);
    if (nqerrno == NQE_UNRESOLVABLE_IGNORED)
        nq_logmsg(LOG_WARNING,
                  "%s: The name of dynamical host <%s> cannot be resolved by master ROQ. "
                  "ZEB_DISABLE_UNRESOLVABLE_HOST mode is configured so the host has not been "
                  "added at this time. The system will keep trying to join cluster.",
                  "sendAddDynamicHostReq", joinOut->parts.local.c_str());
    candidateFailed(cand.c_str(), joinOut->parts.port.c_str(), joinOut->parts.local);
    askNextCandidate();
}

// The next candidate is asked, from the loop; the join ends when one took
// the host or none is left.
void askNextCandidate() {
    while (joinOut != nullptr && joinOut->next < joinOut->parts.cands.size()) {
        joinParts& p = joinOut->parts;
        const std::string cand = p.cands[joinOut->next++];
        std::vector<char*> keys, vals;
        for (int i = 0; i < p.count; i++) {
            keys.push_back(&p.names[static_cast<size_t>(i)][0]);
            vals.push_back(&p.values[static_cast<size_t>(i)][0]);
        }
        std::string name = p.local;
        hostAddReq req = {&name[0], p.count, keys.data(), vals.data()};
        nqerrno = 0;
        // A candidate that does not answer holds its own exchange until the
        // deadline, never the loop.
        if (p.count > 0 && !p.local.empty() &&
            relayStartName(kAdd, "", cand.c_str(), 0, callRoqWithTcp != 1, ROQ_ADD_HOST, &req,
                           xdrCoder_<&xdr_hostAddReq>, relayDeadlineMs(),
                           [cand](const relayAnswer& a) { candidateAnswered(cand, a); }) == 0)
            return;
        candidateFailed(cand.c_str(), p.port.c_str(), p.local);
    }
    if (joinOut != nullptr)
        endLoopJoin(-1);
}

}  // namespace

int addDynamicHost() {
    joinParts j;
    if (!prepareJoin(&j))
        return -1;
    std::vector<char*> keys, vals;
    for (std::string& n : j.names)
        keys.push_back(&n[0]);
    for (std::string& v : j.values)
        vals.push_back(&v[0]);
    for (const std::string& cand : j.cands) {
        nqerrno = 0;
        if (sendAddDynamicHostReq(cand.c_str(), j.port.c_str(), j.local.c_str(), j.count,
                                  keys.data(), vals.data()) == 0)
            return 0;
        candidateFailed(cand.c_str(), j.port.c_str(), j.local);
    }
    return -1;
}

int addDynamicHostFromLoop(std::function<void(int rc)> done) {
    if (joinOut != nullptr)
        return -1;
    joinOut = std::make_unique<loopJoin>();
    joinOut->done = std::move(done);
    if (!prepareJoin(&joinOut->parts)) {
        endLoopJoin(-1);
        return 0;
    }
    askNextCandidate();
    return 0;
}

bool dynamicJoinOut() {
    return joinOut != nullptr;
}

void resetDynamicJoin_() {
    joinOut.reset();
}

namespace {

const char kWait[] = "waitmasterann()";

// 5.3: one datagram.  true when the configuration files came.
bool oneDatagram() {
    std::vector<char> buf(16384);
    struct sockaddr_storage from = {};
    const int n = chanRcvDgramExt_(roqSock, buf.data(), static_cast<int>(buf.size()),
                                   reinterpret_cast<struct sockaddr*>(&from), 0);
    if (n < 0) {
        nq_logmsg(LOG_ERR, "%s: chanRcvDgramExt_ failed", kWait);
        return false;
    }
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(n), XDR_DECODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    const bool decoded = xdr_ZEBHeader(&x, &hdr) != 0;
    bool done = false;
    if (decoded) {
        switch (hdr.opCode) {
            case ROQ_MASTER_ANN: {
                // Asked of the master that announced itself: asked of every
                // candidate, one that does not know this host yet may
                // answer first, with a refusal.
                masterReg reg = {};
                std::string master;
                if (xdr_masterReg(&x, &reg, &hdr))
                    master = reg.masterName;
                XDR fx;
                xdrmem_create(&fx, nullptr, 0, XDR_FREE);
                xdr_masterReg(&fx, &reg, &hdr);
                xdr_destroy(&fx);
                if (fetchConfFromMaster(master.empty() ? nullptr : master.c_str(), 1) != 0) {
                    nq_logmsg(LOG_ERR, "%s: callRoq_ getconf failed", kWait);
                    if (dynWaitIndex == 0)
                        dynWaitIndex = 1;
                } else {
                    done = true;
                }
                break;
            }
            case ROQ_SHUTDOWN:
                shutdownReq(&x, reinterpret_cast<struct sockaddr*>(&from), &hdr, -1);
                break;
            case ROQ_GET_SHUTDOWNCODE:
                getShutdownCodeReq(&x, reinterpret_cast<struct sockaddr*>(&from), &hdr, -1);
                break;
            default:
                break;
        }
    }
    xdr_destroy(&x);
    return done;
}

}  // namespace

void waitmasterann() {
    static std::string localName;
    // 1, 2.
    if (localName.empty()) {
        const char* me = nq_getmyhostname2();
        localName = me != nullptr ? me : "";
    }
    if (const char* port = roqParams[RQP_ZEB_ROQ_PORT].value)
        setRoqPort(htons(static_cast<uint16_t>(atoi(port))));
    readDynWaitTime();
    readDynHostKeys();
    // 3, 4.
    if (chanInit_() < 0)
        ExitOnLogoff("chanInit_");
    if (initSock(checkMode) < 0)
        ExitOnLogoff("main");
    readTcpKeys();
    // 5.  Each round waits its whole time: a datagram that ends the wait
    // early is served, and the round's requests to the candidates wait for
    // the rest of it, so that the host never asks them faster than its
    // wait time allows, whatever reaches it meanwhile.
    auto roundLength = [] { return static_cast<int64_t>(dynWaitTime[dynWaitIndex]) * 1000; };
    int64_t roundEnd = pfMonoMs() + roundLength();
    while (true) {
        int64_t left = roundEnd - pfMonoMs();
        if (left < 0)
            left = 0;
        const int64_t leftSecs = left / 1000;
        struct timeval timeout = {static_cast<long>(leftSecs < INT_MAX ? leftSecs : INT_MAX),
                                  static_cast<long>(left % 1000) * 1000};
        chanSelectSets sets = {};
        chanReadySets ready = {};
        sockSetZero(&sets.rset);
        const int rc = chanSelectDefault_(&sets, &ready, &timeout);
        if (rc < 0 && errno != EINTR)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kWait, "chanSelect_");
        if (stopRequested.load()) {
            nq_logmsg(LOG_NOTICE, "Service received STOP control");
            shutdownRoq();
        }
        // What reaches the reserved socket is read, or the wait would not.
        if (rc > 0 && roqPeerSock >= 0 && sockSetHas(&ready.rset, roqPeerSock))
            servePeerSock();
        if (rc > 0 && roqSock >= 0 && sockSetHas(&ready.rset, roqSock) && oneDatagram())
            return;
        if (pfMonoMs() < roundEnd)
            continue;
        const time_t now = static_cast<time_t>(pfTime());
        // 5.4.
        if (dynAddRetries > 0 && static_cast<long>(now) - startTime >= dynWaitTime[dynWaitIndex]) {
            if (addDynamicHost() != 0) {
                if (dynWaitIndex == 0)
                    dynWaitIndex = 1;
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: Add host <%s> failed, will try later.", kWait,
                              localName.empty() ? "localhost" : localName.c_str());
                if (++dynAddRetries > 20) {
                    nq_logmsg(LOG_WARNING,
                              "%s: cannot join to the cluster after retry %d times. Start master "
                              "and check local configuration before restart.",
                              kWait, 20);
                    break;
                }
            } else {
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: Add host <%s> succeeded.", kWait, localName.c_str());
                dynAddRetries = 0;
            }
        }
        // 5.5.
        const long since = static_cast<long>(now) - static_cast<long>(lastConfRequest);
        if (since > 1500 || (announceTcpWaitTime >= 0 && since > announceTcpWaitTime)) {
            static int readLoadFlag = 0;
            if (!slaveStartDone) {
                slaveOnlyStart(checkMode, &readLoadFlag);
                slaveStartDone = 1;
            }
            if (numMasterCandidates > 0 && myClusterPtr != nullptr) {
                waitConfCandidateIndex = (waitConfCandidateIndex + 1) % numMasterCandidates;
                const char* entry = getMasterListEntry_(waitConfCandidateIndex);
                hostNode* host =
                    entry != nullptr ? findServerNodeInCluster(myClusterPtr, entry) : nullptr;
                if (host != nullptr) {
                    if ((logClass & LC_TRACE) && announceTcpWaitTime >= 0)
                        nq_logmsg(LOG_DEBUG, "%s: Calling <%s> using TCP to get conf.", kWait,
                                  host->hostName);
                    announceMasterToHost(host, 32);
                    if (announceTcpWaitTime >= 0 && getMinSRoqConfTCP(host, 0, 0) == 0) {
                        lastConfRequest = now;
                        struct addrinfo* ai = ns_getAddrinfoByName_(host->hostName);
                        if (ai == nullptr || ai->ai_addr == nullptr) {
                            nq_logmsg(LOG_ERR, "%s: %s() failed.", kWait, "ns_getAddrinfoByName_");
                        } else {
                            struct sockaddr_storage addr = {};
                            memcpy(&addr, ai->ai_addr,
                                   ai->ai_addrlen < sizeof addr ? ai->ai_addrlen : sizeof addr);
                            setSockAddrPort_(
                                reinterpret_cast<struct sockaddr*>(&addr),
                                host->statInfo.port != 0 ? host->statInfo.port : roqPort);
                            sndConfInfo(reinterpret_cast<struct sockaddr*>(&addr), 0, 1);
                            setConfRequestedTcp(1);
                            ns_freeAddrinfo_(ai);
                            return;
                        }
                        ns_freeAddrinfo_(ai);
                    }
                }
            }
        }
        // 5.6.
        if (autoShutdown && refusedSince >= 1) {
            dynAddRetries = 0;
            if (now - refusedSince >= static_cast<time_t>(shutdownDelay) + 100)
                break;
        }
        // The next round's wait, from the end of this one's requests (a
        // failure above may have moved to the later wait time).
        roundEnd = pfMonoMs() + roundLength();
    }
    ExitOnLogoff(kWait);
}
