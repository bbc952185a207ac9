// The process-information library: what other programs of the cluster use
// to learn what a job is doing, and the conversions between usage records.
//
// A job's usage comes from its control connection, else from its named
// job (cntlpipe.h, jobobj.h).  The process-information file of a host is
// written by a program outside this system; only its path and its line
// format are fixed here.
//
// Thread-safety: the file path and its settings are process-wide (set them
// before threads ask); everything else is pure or works on its arguments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "msg/rec_jobusage.h"
#include "nt/proc.h"

// The 32-bit Unix usage record; -1 in every field when fresh.
struct unixRusage {
    int32_t utimeSec, utimeUsec, stimeSec, stimeUsec;
    int32_t maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv,
        nsignals, nvcsw, nivcsw;
};

// A new record (malloc) with the job's usage, or null.  Free it with
// freeJRusage_.
jRusage* getJInfo_(void* ignored, const uint32_t* jobId);
// Frees the record's lists and the record (null: nothing).
void freeJRusage_(jRusage* ru);

// The path of this host's process-information file, or null when the host
// name is unknown.  Computed once per process and kept.
const char* getVOPInfoDir();
// The same, computed with these settings (directory or null, per-user
// flag, per-user directory or null) when not computed yet.
const char* getVOPInfoDirFor_(const char* dir, int perUser, const char* userDir);
// Tests only: forget the computed path.
void resetVOPInfoDir_();
// The format of one line of the file into buf (size bytes); its field
// count, 13.
int vopInfoLineFormat_(char* buf, int size);

void unixToProcRusage_(const unixRusage* from, procRusage* to);
void procToUnixRusage_(const procRusage* from, unixRusage* to);
// The 19 fields as text: the two times with 6 decimals, the rest whole.
int printProcRusage_(FILE* out, const procRusage* ru);
// Reads 19 fields; *consumed gets the characters used.  The fields read.
int scanProcRusage_(const char* text, procRusage* ru, int* consumed);
// Field by field: the sum when both are measured, else the larger.
void addProcRusage_(procRusage* acc, const procRusage* add);
void clearProcRusage_(procRusage* ru);
void clearUnixRusage_(unixRusage* ru);

// Reserves count sockets (outside 1..255: 15) of the client's preferred
// address family, kept open until resetReservedSocks_.  The number made, or
// -1 when none could be made.
int opensocks_(int count);
// 1 when sock is the library's own: a channel of the daemon client, a
// socket of the host connection index, or a reserved socket; else 0.
int isLibSocket_(int sock);
// Tests only: closes the reserved sockets.
void resetReservedSocks_();

// The identity switch of the library's interface: op 1 setuid(uid), 2
// seteuid(euid), 3 setreuid(uid, euid) go to stand-ins that change no
// thread's identity and give 0; any other op gives 0 too.
int nqxSetXUid(int ignored, uid_t uid, uid_t euid, const char* text, int op);
// The execution audit line, when NQX_MLS_LOG begins with 'y' or 'Y'.
void nqxExecLog(const char* cmd);
