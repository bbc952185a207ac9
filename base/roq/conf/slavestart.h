// The start of a host that is not a master candidate: it reads neither the
// shared file nor the cluster file, but builds a minimal cluster from the
// master list, opens its sockets and waits for the master to send the rest
// of the configuration.  The daemon core runs the whole start
// (slaveOnlyStart, base/roq/core/slaveonly.h); this is its minimal cluster.
//
// Main thread only, before the loop starts.
#pragma once

// Builds the minimal cluster: one record, the whole cluster list, holding
// the local host (number 32767) first, then the master candidates that
// resolve in the reverse order of the master list (numbered by their
// position in it).  No administrators.  0, or -1 after logging when the
// local host cannot be named or resolved, or without memory.
int slaveOnlyPreConf();
