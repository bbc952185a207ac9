// The daemon's start of live reconfiguration: each time the cluster file
// reader opens the cluster file it starts a fresh mirror of it here, then
// hands over the file's lines (linelisten.h).
//
// Main thread only.
#pragma once

// Starts the mirror of the cluster file: the live configuration directory
// (null or empty when none), enable 1 (enable 0 only turns persistence of
// live changes off), the live thread flag, and the cluster file's name
// relative to its directory.  Registers the lock and path callbacks, line
// list 6, the Host and ResourceMap object records, the control sums of the
// file, the host-name comparison and the request list.  0.
int LiC_roqInit(const char* liveDir, int enable, int threadFlag, const char* fileName);

// The full path of the cluster file read last; the path callback answers
// it for any file name.  The reader sets it before LiC_roqInit.
void LiC_setLiveClusterPath(const char* path);
