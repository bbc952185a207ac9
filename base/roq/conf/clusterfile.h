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
