// Finding and opening a cluster's cluster file.
#pragma once

#include <cstdio>

// Opens the cluster file of a cluster for reading: "nqx.cluster.<name>" in
// the live configuration directory (NQX_LIVE_CONFDIR), else
// "zeb.cluster.<name>" in ZEB_CONFDIR, else "nqx.cluster.<name>" in
// NQX_CONFDIR.  On success path (at least PATH_MAX bytes) holds the path
// opened and kind (5 bytes, when given) "nqx" or "zeb".  Null when none
// opens; a failure other than a missing file is logged.
FILE* openClusterFile(const char* clusterName, char* path, char* kind);

// The local cluster's name, set by setMyClusterName (a heap copy; null
// before).
extern char* myClusterName;
// Finds the local cluster: the first cluster of the list whose cluster file
// opens.  None: logs and ends the daemon.
void setMyClusterName();
// Finishes the local cluster's records: myClusterPtr, the cluster's
// load-index names (one copy per index of the load-index table) and its
// status word.  0; a cluster missing from the list or no memory ends the
// daemon.
int readCluster(int checkFlag);
