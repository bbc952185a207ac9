// The start of a host that is not a master candidate, as the daemon core
// runs it at start-up and again when it has to wait for the master's
// configuration: the tables, the daemon's sockets and the minimal cluster
// of the configuration layer (base/roq/conf/slavestart.h).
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

// The slave's start-up once the master's configuration record is applied
// (base/roq/load/sroqconf.h, whose receivers reach it through the core's
// hook).  flag non-zero skips the static information; numRes is the
// resource count before the record.  0, or -1 after logging.
int slaveOnlyPostConf(int flag, int* readLoadFlag, int numRes);
