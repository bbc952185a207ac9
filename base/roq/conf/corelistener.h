// How the daemon core learns of what happens in the layers below it: the
// role changes of the election (becoming the master, giving the role up,
// each pass of the master), a host record that is about to be freed, a
// TCP channel that was closed, news from a remote cluster that held client
// requests wait for, and the few things those layers ask of the core
// (adding this host, the slave's start-up, re-executing the daemon, the
// host's own resources).
//
// The core implements the interface (daemonCoreListener,
// base/roq/core/corelistener.h) and registers it once, explicitly, as the
// daemon starts.  Until then, and in a program without the core, the
// default below does nothing and answers as each member's line says.
// Tests that need to see an event set a listener of their own and restore
// the one they found.
//
// Main thread only.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct hostNode;

// How a daemon takes the master role: as the first candidate while it
// starts, or by a take-over.
enum class masterRoleTaken { atStart, takeOver };

struct coreListener {
    virtual ~coreListener() = default;

    // Role changes and host records.

    // This daemon is taking the master role: called before it announces
    // itself.
    virtual void takingMasterRole(masterRoleTaken how) { (void)how; }
    // This daemon has become the master and announced itself.
    virtual void becameMaster() {}
    // This daemon has given the master role to another host.
    virtual void gaveMasterRoleUp() {}
    // One exchange pass of the master, after it aged the hosts.
    virtual void masterPass() {}
    // The host's record is about to leave the lists and be freed: nothing
    // above may keep pointing to it.
    virtual void hostRemoved(hostNode* host) { (void)host; }

    // Connections.

    // A TCP channel was closed (closeChannel, base/roq/serve/tcpconn.h):
    // whatever is kept of it, an accepted connection, a client record and
    // its held request, a remote cluster's record, goes.
    virtual void channelClosed(int chan) { (void)chan; }
    // What this master knows of a remote cluster changed: event 1 its
    // channel closed, 2 its host information arrived, 3 its loads, 4 its
    // shared resources.  The client requests held for that go on.
    virtual void remoteClusterAnswered(int clusterNo, int event) {
        (void)clusterNo;
        (void)event;
    }

    // What the layers below ask of the core.

    // Asks the master candidates to add the local host; 0 when one did.
    // Default: -1.
    virtual int addDynamicHost() { return -1; }
    // The same from the daemon's loop: done gets the result once, when the
    // candidates have answered (or their exchanges' deadlines passed); -1
    // without calling done when such a join is out already.  Default:
    // done(addDynamicHost()) at once.
    virtual int addDynamicHostFromLoop(std::function<void(int rc)> done) {
        done(addDynamicHost());
        return 0;
    }
    // Re-executes the daemon with its new configuration.  Default: returns.
    virtual void reconfig() {}
    // Tells the daemon of the master candidate that host left the
    // cluster, without waiting for its answer: the core keeps the notice
    // until the candidate acknowledged it, sends it now unless reachable
    // is 0 (the candidate is marked unavailable) and again once it hears
    // from the candidate after a failure, and logs each outcome.  0 when
    // the core took the notice, -1 when no loop takes it and the caller
    // must tell the candidate itself.  joinTime is the removed record's
    // (xdr_hostRemoveNotice), which the notice carries.  Default: -1.
    virtual int tellHostRemoved(const char* candidate, const char* hostName, time_t joinTime,
                                int reachable) {
        (void)candidate;
        (void)hostName;
        (void)joinTime;
        (void)reachable;
        return -1;
    }
    // The host's own resources (names and values); 0, or -1.  Default: -1.
    virtual int parseLocalResources(std::vector<std::string>* names,
                                    std::vector<std::string>* values) {
        (void)names;
        (void)values;
        return -1;
    }
    // A slave's start-up once the master's configuration record is
    // applied; 0, or -1 after logging.  Default: 0.
    virtual int slaveOnlyPostConf(int flag, int* readLoadFlag, int numRes) {
        (void)flag;
        (void)readLoadFlag;
        (void)numRes;
        return 0;
    }
};

// Sets the listener, which must outlive its registration; null restores
// the default.
void setCoreListener(coreListener* listener);
// The listener in force (never null).
coreListener& theCoreListener();
