// The start of a host that is not a master candidate: it builds a minimal
// cluster from the master list and takes the rest from the master.
#pragma once

// Starts from the master list (check flag, load-reading flag).  0, or ends
// the daemon.
int slaveOnlyStart(int checkFlag, int* readLoadFlag);
