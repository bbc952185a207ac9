// What load collection asks of the daemon core above it: adding this host
// to the cluster, re-executing the daemon, the host's own resources, the
// live cluster file, the provisioning inventory, the service status, the
// password file, the other clusters' channels and the kernel services.
// The core registers its functions as it starts (registerCoreHooks,
// base/roq/core/corehooks.h); until then, and in a program without the
// core, each hook does nothing and answers as its line says.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

struct loadCoreHooks {
    // Asks the master candidates to add the local host; 0 when one did.
    // Unset: -1.
    int (*addDynamicHost)();
    // Re-executes the daemon with its new configuration.  Unset: returns.
    void (*reconfig)();
    // The host's own resources (names and values); 0, or -1.  Unset: -1.
    int (*parseLocalResources)(std::vector<std::string>* names, std::vector<std::string>* values);
    // Loads the live copy of the cluster file again for a new master.
    void (*LiC_reloadClusterFile4NewMaster)();
    // The provisioning module's inventory update (mode 0: now master).
    void (*zumod_update_inventory)(int mode);
    // The service status "stop pending" with a wait hint.  Unset: 1.
    int (*setServiceStopPending)(int waitHintMs);
    // On the master: the password file's changes to the other candidates.
    void (*checkPasswdFileChange)();
    // Closes every channel of the other clusters' masters.
    void (*shutdownCrossfed)();
    // Stops and resets the kernel services this daemon manages.
    void (*stopKservices)();
    // A slave's start-up once the master's configuration record is applied
    // (sroqconf.h); 0, or -1 after logging.  Unset: 0.
    int (*slaveOnlyPostConf)(int flag, int* readLoadFlag, int numRes);
};

// Sets the hooks; a null member keeps the one that does nothing.
void setLoadCoreHooks(const loadCoreHooks& hooks);
// The hooks in force; every member is set.
const loadCoreHooks& coreHooks();
