// Process-wide facts and the run-once start-up of the system layer.
#pragma once

#include <sys/types.h>

// Divisor that turns clock-tick differences of times(2) into seconds for
// the call timing; -1 until pfStartOnce has run.
extern int timingScale;

// Run-once start-up of the layer: SIGPIPE is ignored process-wide (every
// send also uses MSG_NOSIGNAL) and timingScale is set to the clock-tick
// rate.  Later calls return 0 at once.  Returns 0, or -1 with errno set.
int pfStartOnce();

// The directory of last resort for the parameter files: the environment
// variable SYSTEMROOT, else "/etc/roq".  The caller must not free it.
const char* getSystemRootDir();

// Writes all len bytes of buf to fd, going on after short writes and
// interrupted calls.  0, or -1 with errno set by the write that failed.
int pfWriteAll(int fd, const void* buf, size_t len);

// Owner and group of a file (following links, as a reader of that file
// would).  0, or -1 with errno set.
int pfFileOwner(const char* path, uid_t* uid, gid_t* gid);

// The base name of the running executable ("roq" for the daemon).  Tests may
// set another name; null restores the real one.
const char* pfProgramName();
void pfSetProgramName(const char* name);
