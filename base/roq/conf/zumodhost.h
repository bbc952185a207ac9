// The part of the daemon's adapter to the VM provisioning module that the
// host records need while the configuration is read: the adapter's enabled
// flag and the host flags that a host's resources give.  The rest of the
// adapter is the daemon core's (base/roq/core/zumod.h).
//
// Main thread only.
#pragma once

struct hostNode;

// The adapter's enabled flag: 0 in this daemon (the core's zumodSetEnabled_,
// base/roq/core/testhooks.h, sets it for tests only).
extern int zumodEnabled;

// The module's enabled flag: 0 in this daemon.
int zumod_is_enabled();

// Sets hostFlags 0x20 when the host has the resource "vrhost" and 0x40 when
// it has "jobvm"; a host with both gets neither, with a warning.  Works
// whether or not the module is enabled.
void zumod_set_hostflag(hostNode* host);
// The same for a host whose resources changed: both flags follow its
// resources now, set or cleared, and the count of job virtual-machine hosts
// follows the flag.
void zumod_refresh_hostflag(hostNode* host);
