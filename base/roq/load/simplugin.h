// The simulator plug-in: on the master, the static configuration and load
// of the cluster's virtual nodes come from a loaded simulation (roqsim.h)
// instead of from their daemons.  Every routine does nothing while no
// plug-in is loaded.
//
// Main thread only.
#pragma once

#include "base/roq/load/roqsim.h"

struct hostNode;

// Loads "<NQX_LIBDIR>/<NQX_ROQSIM_PLUGIN or libroqsim>.so" and resolves the
// four entry points.  0, or -1 (logged) with no plug-in.
int loadSimPlugin();
// Loads the plug-in and initialises it.  0, or -1 with no plug-in.
int sim_init();
// 1 while a plug-in is loaded and initialised.
int simPluginLoaded();

// Fills every virtual node of the local cluster once (when becoming master).
void sim_updateHostInfo();
// Refreshes the virtual nodes of the current share, moving on one share per
// call, so that each is refreshed once per cycle of shares; hosts the
// simulation does not know are marked unavailable.
void sim_updateHostLoad();

// Refreshes the configuration of every virtual node (no caller yet);
// hosts the simulation does not know are marked unavailable.
void sim_updateHostConf();

// The host's static values and topology from the record; mode 2 keeps a
// host already valid from being counted again.  0, or -1 for null
// arguments.
int updateHostConf(hostNode* host, const simHostAttr* attr, int mode);
// The host's load from the record, as a received load vector.  0, or -1.
int updateHostLoad(hostNode* host, const simHostAttr* attr);

// Publishes the alive NQX_CRAYLINUX_FRONT_NODES hosts in the environment
// variable NQX_CRAYLINUX_FRONT_NODES_ALIVE.
void setAvailQtaHosts();

// Tests only: unload the plug-in and forget the rotation.
void resetSimPlugin_();
