// The daemon's adapter to the VM provisioning module.  The module is never
// switched on in this daemon: the adapter's enabled flag stays 0, every call
// takes its "not enabled" path with the fixed answers below, and the only
// call with an effect is the one that marks provisioning hosts by their
// resources.  With the flag set (tests only) the adapter starts the module,
// rebuilds its requests from the event log, and carries the module's
// inventory into the host records of the local cluster.
//
// Thread-safety: main thread only (periodic timer and request handlers).
#pragma once

#include <cstdarg>

#include "base/roq/conf/zumodhost.h"

struct hostNode;
struct wmcMachine;
struct wmcTemplate;

// Host flags the inventory update keeps: the host's provisioned machine is
// a hypervisor, a physical machine; a floating client host.
enum : unsigned {
    ZUMOD_HFLAG_HYPERVISOR = 0x80,
    ZUMOD_HFLAG_PHYSICAL = 0x100,
    ZUMOD_HFLAG_FLOAT_CLIENT = 0x200,
};

// Starts the module when enabled (its start, then the replay of its event
// log); 0, or -1 after logging when the module could not start, which
// leaves the adapter disabled.  Nothing and 0 while disabled.
int zumod_startup();

// Stops the module when enabled; nothing otherwise.
void zumod_fini();

// The master's inventory update (mode 2 from the periodic work, 0 when this
// daemon becomes master).  Returns at once while disabled or when fewer
// than the adapter's interval seconds passed since its last update.
void zumod_update_inventory(int mode);

// 1 when the host record is given and its status word 0 has the
// provisioned-machine-ready bit, which only the inventory update sets.
int zumod_host_is_ready(const hostNode* host);

// 1 once the module's inventory has been updated.
int zumod_is_inventory_ready();

// Refreshes the resources of a host from its machine's template.  0 at
// once while disabled; -1 for an empty name, an unknown machine or a
// machine without template.
int zumod_update_host_resources_byname(const char* hostName);

// Moves a host from the resources of its machine's old template (null:
// none) to those of the new one; 0, or -1 without host name, new
// resources or server host of that name.
int zumod_update_host_resources(const wmcMachine* machine, const wmcTemplate* oldResources,
                                const wmcTemplate* newResources);

// Adds the template resources the daemon does not know (Boolean and
// numeric) to its resource list as numeric resources; 0.
int zumod_update_shortInfo();

// 1 when the host may be removed: unknown to the module, or its machine is
// not suspended and its hypervisor is not a provisioning server host.
int zumod_can_ve_get_removed(const char* hostName);

// 1 when the local cluster's server host of that name has flag 0x20.
int zumod_is_vrhost(const char* hostName);

// The module's log sink on the daemon's side: the formatted text goes to
// the daemon's log at the same level.
void zumod_log_handler(int level, const char* format, va_list args);

// Tests only: back to the daemon's state (disabled, never updated).
void zumodReset_();
