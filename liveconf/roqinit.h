// The daemon's start of live reconfiguration: each time the cluster file
// reader opens the cluster file it starts a fresh mirror of it here, then
// hands over the file's lines (linelisten.h).
//
// Main thread only.
#pragma once

// Starts the mirror of the cluster file: the live configuration directory
// (null or empty when none), enable 1 (enable 0 only turns persistence of
// live changes off), the live thread flag, and the cluster file's name
// relative to its directory.  Line list 6 starts empty.  0.
int LiC_roqInit(const char* liveDir, int enable, int threadFlag, const char* fileName);

// The values of the last LiC_roqInit with enable 1 ("" for none).
const char* LiC_liveDir();
const char* LiC_clusterFileName();
int LiC_liveThreadFlag();

// Loads the mirror of the cluster file again when this daemon takes over as
// master, so that live changes start from the file as it is now.  First
// form: logged at LOG_DEBUG only.  0.
int LiC_reloadClusterFile4NewMaster();
