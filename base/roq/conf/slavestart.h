// The start of a host that is not a master candidate: it reads neither the
// shared file nor the cluster file, but builds a minimal cluster from the
// master list, opens its sockets and waits for the master to send the rest
// of the configuration.
//
// Main thread only, before the loop starts.
#pragma once

// Builds the load-index and resource tables; opens the daemon's sockets
// unless RECONFIG_CHECK is in the environment or ZEB_GET_CONF is "ROQ";
// creates the channel table; builds the minimal cluster; and marks the
// configuration as not ready (roqConfigured 0).  0, or ends the daemon when
// the sockets, the channel table or the minimal cluster cannot be had.
// readLoadFlag is the loop's load-reading flag, left as it is.
int slaveOnlyStart(int checkFlag, int* readLoadFlag);
// Builds the minimal cluster: one record, the whole cluster list, holding
// the local host (number 32767) first, then the master candidates that
// resolve in the reverse order of the master list (numbered by their
// position in it).  No administrators.  0, or -1 after logging when the
// local host cannot be named or resolved, or without memory.
int slaveOnlyPreConf();
