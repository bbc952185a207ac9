// The periodic work.
//
// The jitter of the configuration requests comes from a generator seeded
// once per process: seeding it with the time on every pass would give every
// host that started in the same second the same jitter, and the candidates
// would be asked by all of them at once.
#include "base/roq/core/periodic.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/runwindow.h"
#include "base/roq/core/dynjoin.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/intercluster.h"
#include "base/roq/core/membership.h"
#include "base/roq/core/passwdreq.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/shutdown.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/timer.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/election.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/readload.h"
#include "base/roq/load/simplugin.h"
#include "base/roq/load/sroqconf.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "util/logger.h"
#include "util/profiler.h"

int dynAddRetries = 1;
int dynWaitIndex = 0;
time_t refusedSince = 0;
time_t lastRunWindowCheck = 0;
time_t lastConfRequest = 0;
int confCandidateIndex = -1;
int ioCounterTick = 0;

// The name layer's daily refresh of its host-entry cache (its header's
// virtualHostName() clashes with the start-up setting of that name).
void refreshHostEntCache_();

namespace {

const char kPeriodic[] = "periodic";

int jitter() {
    static std::mt19937 gen(static_cast<unsigned>(std::random_device{}()) ^
                            static_cast<unsigned>(getpid()));
    return static_cast<int>(gen() % 10);
}

const char* myName() {
    if (myHostPtr != nullptr && myHostPtr->hostName != nullptr)
        return myHostPtr->hostName;
    const char* me = nq_getmyhostname2();
    return me != nullptr ? me : "";
}

// 5. The join of a host that is not a master candidate, and the shut-down
// of a refused one.
void dynamicHostSteps(time_t now) {
    // The candidates are asked from the loop; the pass goes on, and the
    // outcome is taken when they have answered.
    if (dynAddRetries > 0 && static_cast<long>(now) - startTime > dynWaitTime[dynWaitIndex] &&
        !dynamicJoinOut()) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Calling master to add me ...", kPeriodic);
        addDynamicHostFromLoop([](int rc) {
            if (rc == 0) {
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: Add host <%s> succeeded.", kPeriodic, myName());
                dynAddRetries = 0;
                return;
            }
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: Add host <%s> failed.", kPeriodic, myName());
            dynWaitIndex = 1;
            dynAddRetries++;
            if (dynAddRetries > maxTryAddHost) {
                nq_logmsg(LOG_WARNING, "%s: host %s cannot join the cluster; retry %d times fails",
                          kPeriodic, myName(), maxTryAddHost);
                ExitOnLogoff(kPeriodic);
            }
        });
    }
    if (autoShutdown && refusedSince > 0) {
        dynAddRetries = 0;
        if (now - refusedSince >= static_cast<time_t>(shutdownDelay) + 100)
            shutdownRoq();
    }
}

// 10.2: the master went away after the configuration came by TCP.
bool masterLostAfterTcpConf() {
    const clusterNode* c = myClusterPtr;
    if (c == nullptr || c->masterKnown != 0 || confRequestedTcp != 1)
        return false;
    return c->prevMasterPtr != nullptr || (c->masterPtr == nullptr && c->prevMasterPtr == nullptr);
}

// 11, once the configuration came by TCP from the host named (or, for a
// candidate, without a fetch): the host is sent this host's information
// by TCP, and the TCP modes' requests go on.
void configurationFetched(const std::string& name, time_t askedAt) {
    lastConfRequest = askedAt;
    struct addrinfo* list = ns_getAddrinfoByName_(name.c_str());
    if (list == nullptr || list->ai_addr == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", kPeriodic, "ns_getAddrinfoByName_");
        if (list != nullptr)
            ns_freeAddrinfo_(list);
        return;
    }
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    memcpy(&addr, list->ai_addr, list->ai_addrlen < sizeof addr ? list->ai_addrlen : sizeof addr);
    ns_freeAddrinfo_(list);
    const hostNode* host =
        myClusterPtr != nullptr ? findServerNodeInCluster(myClusterPtr, name.c_str()) : nullptr;
    const uint16_t port =
        host != nullptr && host->statInfo.port != 0 ? host->statInfo.port : roqPort;
    if (addr.ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(&addr)->sin_port = port;
    else if (addr.ss_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6*>(&addr)->sin6_port = port;
    sndConfInfo(reinterpret_cast<struct sockaddr*>(&addr), 0, 1);
    setConfRequestedTcp(1);
}

// 11: ask the next master candidate for the configuration.  false when
// there is nobody to ask this pass.
bool askForConfiguration(time_t now) {
    const long f = static_cast<long>(now) - jitter() - static_cast<long>(lastConfRequest);
    if (!(f > 1500 || (announceTcpWaitTime >= 0 && f > announceTcpWaitTime)))
        return true;
    // A fetch under way is this step still going on.
    if (minSRoqConfFetchOut())
        return true;
    if (numMasterCandidates <= 0 || myClusterPtr == nullptr)
        return false;
    confCandidateIndex = (confCandidateIndex + 1) % numMasterCandidates;
    const char* entry = getMasterListEntry_(confCandidateIndex);
    hostNode* host = entry != nullptr ? findServerNodeInCluster(myClusterPtr, entry) : nullptr;
    if (host == nullptr)
        return false;
    if ((logClass & LC_TRACE) && announceTcpWaitTime >= 0)
        nq_logmsg(LOG_DEBUG, "%s: Calling <%s> using TCP to get conf.", kPeriodic, host->hostName);
    announceMasterToHost(host, 0x20);
    if (announceTcpWaitTime < 0)
        return true;
    if (masterCandidate) {
        configurationFetched(host->hostName, now);
        return true;
    }
    // The fetch goes out from the loop: a candidate that is stopped or
    // cut off holds nothing but the fetch.
    fetchMinSRoqConf(host, [name = std::string(host->hostName), now](int rc) {
        if (rc == 0)
            configurationFetched(name, now);
    });
    return true;
}

}  // namespace

void periodic(int* readLoadFlag) {
    // 1.
    const time_t now = static_cast<time_t>(pfTime());

    // 2.
    if (harvestHost && sampleIntvl > 1.0f) {
        nq_logmsg(LOG_INFO, "%s: change sampleIntvl from %f to %f in harvesting host", kPeriodic,
                  static_cast<double>(sampleIntvl), 1.0);
        setSampleIntvl(1.0f);
    }

    // A new port another process held at the re-execution is tried again.
    retryHeldDaemonPort();

    // 3.
    if (myClusterPtr != nullptr && myClusterPtr->masterKnown == 1)
        dynAddRetries = 0;

    // 4.
    if (roqConfigured == 1 && (masterMe || !getDesktopWindow() || desktopWindowOpen() != 2)) {
        const int status = readLoadFlag != nullptr ? *readLoadFlag : 0;
        TIMEIT(0, readLoad(status), "readLoad()");
    }

    // 5, 6.
    if (!masterCandidate)
        dynamicHostSteps(now);
    if (getDesktopWindow())
        checkDesktopWindow();

    // 7.
    timerInit();

    // 8.
    if (masterMe) {
        perfIoStart();
        announceMaster(myClusterPtr, 1, 0);
        perfIoEnd();
        findClusterMasters();
        zumod_update_inventory(2);
        if (simPluginLoaded())
            sim_updateHostLoad();
    }

    // What a burst freed (a large reply) goes back once the process has
    // grown by this much; the memory of queued datagrams once the turns
    // have stayed drained a while.
    udpTurnsTrim(pfMonoMs());
    heapGiveBackIfGrown(kHeapGrowthToGiveBack);

    // A password the worker stored reaches the other candidates from here:
    // their client calls belong to the main thread.
    sendPasswdNotice();
    // Registrations of the last second reach the registered-hosts file.
    flushRegHostsCacheFile();
    // Names refreshed off the loop reach the cache even while no sender
    // is looked up.
    takePeerReplies();

    // 9.
    if (lastRunWindowCheck == 0) {
        lastRunWindowCheck = now;
        lastConfRequest = now;
    }

    // 10.
    if (roqConfigured == 1) {
        if (now - lastRunWindowCheck > 60) {
            chkHostRunWindow();
            lastRunWindowCheck = now;
        }
        if (masterLostAfterTcpConf() && !masterCandidate) {
            setRoqConfigured(0);
            lastConfRequest = now;
        }
        if (masterLostAfterTcpConf() && masterCandidate && !masterMe)
            probeMasterFromLoop(myClusterPtr, kProbeConfLost, [](int) {});
    }

    // 11.
    if (roqConfigured == 0 && !askForConfiguration(now))
        return;

    // 12.
    if (simPluginLoaded() && masterMe)
        sim_updateHostLoad();

    // 13.
    refreshHostEntCache_();

    // 14.
    if (++ioCounterTick > 8) {
        ioCounterTick = 0;
        logIOCounters();
    }
}

void resetPeriodic_() {
    dynAddRetries = 1;
    dynWaitIndex = 0;
    refusedSince = 0;
    lastRunWindowCheck = 0;
    lastConfRequest = 0;
    confCandidateIndex = -1;
    ioCounterTick = 0;
    setConfRequestedTcp(0);
}
