// The core's answers to the events of the layers below it.
#include "base/roq/core/corelistener.h"

#include "base/roq/core/clientpend.h"
#include "base/roq/core/dynjoin.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/intercluster.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/livereconf.h"
#include "base/roq/core/passwdreq.h"
#include "base/roq/core/reconfig.h"
#include "base/roq/core/slaveonly.h"
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/election.h"
#include "base/roq/load/relay.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "util/logger.h"

#include <string>
#include <utility>

void daemonCoreListener::takingMasterRole(int startup) {
    if (!startup)
        LiC_reloadClusterFile4NewMaster();
}

void daemonCoreListener::becameMaster() {
    zumod_update_inventory(0);
}

void daemonCoreListener::gaveMasterRoleUp() {
    // Only a master talks to the other clusters' masters.
    shutdownCrossfed();
    if (kserviceEnabled()) {
        termkservice(&kaxdRec);
        resetkservice(&kaxdRec);
        termkservice(&druRec);
        resetkservice(&druRec);
    }
}

void daemonCoreListener::masterPass() {
    checkPasswdFileChange();
}

void daemonCoreListener::hostRemoved(hostNode* host) {
    forgetRemovedMaster(host);
    forgetHostInDispatch(host);
}

void daemonCoreListener::channelClosed(int chan) {
    tcpChannelClosed(chan);
    clusterChannelClosed(chan);
    clientChannelClosed(chan);
}

void daemonCoreListener::remoteClusterAnswered(int clusterNo, int event) {
    updClients(clusterNo, event);
}

int daemonCoreListener::addDynamicHost() {
    return ::addDynamicHost();
}

int daemonCoreListener::addDynamicHostFromLoop(std::function<void(int rc)> done) {
    return ::addDynamicHostFromLoop(std::move(done));
}

void daemonCoreListener::reconfig() {
    ::reconfig();
}

int daemonCoreListener::tellHostRemoved(const char* candidate, const char* hostName) {
    static const char fname[] = "announceHostRemove";
    const std::string to = candidate != nullptr ? candidate : "";
    const std::string host = hostName != nullptr ? hostName : "";
    auto failed = [to, host] {
        nq_logmsg(LOG_WARNING,
                  "%s: Failed to inform host %s that host %s was removed from the cluster.", fname,
                  to.c_str(), host.c_str());
    };
    // A candidate that does not answer (stopped, or its link down) holds
    // its own exchange until the deadline, never the loop.
    char* name = const_cast<char*>(host.c_str());
    if (relayStartName(fname, "", to.c_str(), 0, true, ROQ_REMOVE_HOST, &name,
                       xdrCoder_<&xdr_hostRemoveReq>, relayDeadlineMs(),
                       [to, host, failed](const relayAnswer& a) {
                           if (a.answered && a.hdr.opCode == ROQE_NO_ERR)
                               nq_logmsg(LOG_DEBUG, "%s: Informed host %s of removed host %s.",
                                         fname, to.c_str(), host.c_str());
                           else if (!a.answered || a.hdr.opCode != ROQE_BAD_HOST)
                               failed();
                       }) != 0)
        failed();
    return 0;
}

int daemonCoreListener::parseLocalResources(std::vector<std::string>* names,
                                            std::vector<std::string>* values) {
    return ::parseLocalResources(names, values);
}

int daemonCoreListener::slaveOnlyPostConf(int flag, int* readLoadFlag, int numRes) {
    return ::slaveOnlyPostConf(flag, readLoadFlag, numRes);
}

void registerCoreListener() {
    static daemonCoreListener core;
    setCoreListener(&core);
}
