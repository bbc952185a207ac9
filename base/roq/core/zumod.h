// The daemon's adapter to the VM provisioning module.  The module is never
// switched on in this daemon: the adapter's enabled flag stays 0, and the
// only call with an effect is the one that marks provisioning hosts by
// their resources.
#pragma once

struct hostNode;

// The module's enabled flag: always 0 here.
int zumod_is_enabled();

// Sets hostFlags 0x20 when the host has the resource "vrhost" and 0x40 when
// it has "jobvm"; a host with both gets neither, with a warning.
void zumod_set_hostflag(hostNode* host);

// The master's periodic inventory update (mode 2 from the periodic work);
// nothing while the module is disabled, which it always is here.
void zumod_update_inventory(int mode);

// 1 when the module has marked the host ready; never here.
int zumod_host_is_ready(const hostNode* host);

// Asks the module to refresh the resources of a host that joined.  0: the
// module is disabled, so there is nothing to refresh.
int zumod_update_host_resources_byname(const char* hostName);
