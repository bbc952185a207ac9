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
#include "base/roq/core/removenotice.h"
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

void daemonCoreListener::takingMasterRole(masterRoleTaken how) {
    if (how == masterRoleTaken::takeOver)
        LiC_reloadClusterFile4NewMaster();
}

void daemonCoreListener::becameMaster() {
    zumod_update_inventory(0);
}

void daemonCoreListener::gaveMasterRoleUp() {
    // Only a master talks to the other clusters' masters.
    shutdownCrossfed();
    dropRemovalNotices();
    if (kserviceEnabled()) {
        termkservice(&kaxdRec);
        resetkservice(&kaxdRec);
        termkservice(&druRec);
        resetkservice(&druRec);
    }
}

void daemonCoreListener::masterPass() {
    checkPasswdFileChange();
    resendRemovalNotices();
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

int daemonCoreListener::tellHostRemoved(const char* candidate, const char* hostName,
                                        time_t joinTime, int reachable) {
    owedRemovalNotice(candidate, hostName, joinTime, reachable);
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
