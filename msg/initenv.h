// The library's start for every program of the system.
#pragma once

#include "util/params.h"

// Fills nqParams (first call only) and the caller's table (may be null)
// from every source; DIR is where the parameter files are looked for after
// the environment variables.  0, or -1 with nqerrno: 3 (a table already
// holds a value), 24/113 (nqx.conf/zeb.conf cannot be opened), 25/68 and
// 114/115 (a bad line; the other lines stay applied), 25/114 (required
// directories missing), 23 (no memory or a bad preferred-address mask), or
// a code of the remote read.  The caller's table must be empty.
int initenv_(configParam* callerTable, const char* dir);
