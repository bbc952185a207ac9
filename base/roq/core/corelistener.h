// The daemon core's side of the listener through which the layers below
// reach it (base/roq/conf/corelistener.h): what the core does when this
// daemon takes or gives up the master role, at each master pass and when a
// host record goes, and the core's functions those layers ask for.
//
// The daemon registers it once as it starts (roqMain); the core's tests do
// so before each test.  A test that must see one event derives from it,
// overrides that member, sets its own with setCoreListener and registers
// the core's again when it ends.
#pragma once

#include "base/roq/conf/corelistener.h"

class daemonCoreListener : public coreListener {
  public:
    // Reloads the live copy of the cluster file for a master that takes
    // over from another (at start it was just read).
    void takingMasterRole(masterRoleTaken how) override;
    // The provisioning module's inventory learns that this host is master.
    void becameMaster() override;
    // Closes the other clusters' channels, stops and resets the kernel
    // services this daemon managed and drops the removal notices owed.
    void gaveMasterRoleUp() override;
    // The password file's changes go to the other candidates, and so do
    // the removal notices owed to candidates heard from again.
    void masterPass() override;
    // The dispatch forgets the host (forgetHostInDispatch).
    void hostRemoved(hostNode* host) override;
    // The dispatch forgets the accepted connection (tcpChannelClosed), the
    // exchange between masters the cluster on the channel
    // (clusterChannelClosed), the client requests the client record and
    // its held request (clientChannelClosed).
    void channelClosed(int chan) override;
    // Releases the client requests held for the cluster (updClients).
    void remoteClusterAnswered(int clusterNo, int event) override;

    int addDynamicHost() override;
    int addDynamicHostFromLoop(std::function<void(int rc)> done) override;
    void reconfig() override;
    // Kept among the notices owed (owedRemovalNotice); each is a datagram
    // exchange of the loop (relayStartName), under the relays' deadline.
    int tellHostRemoved(const char* candidate, const char* hostName, time_t joinTime,
                        int reachable) override;
    int parseLocalResources(std::vector<std::string>* names,
                            std::vector<std::string>* values) override;
    int slaveOnlyPostConf(int flag, int* readLoadFlag, int numRes) override;
};

// Makes the core's listener the one in force (idempotent).
void registerCoreListener();
