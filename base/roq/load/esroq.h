// The static external load programs: files "esroq.<anything>.exe" or
// "esroq.<anything>.sh" in the server directories, run once at start-up,
// each reporting a count and that many (resource, value) pairs for the
// local host's user-defined static resources.
//
// Each program runs in its own process group with its standard output on
// an anonymous pipe of its own; all of them share one deadline
// (ZEB_ESROQ_TIMEOUT seconds from the first start).  ".exe" files run
// directly, ".sh" files through /bin/sh; ".bat" and ".cmd" files have no
// interpreter here and are skipped with a warning.
//
// Main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// One running program: its process (group) and the reading end of its
// pipe, with the bytes read and not yet served.
struct esroqPipe {
    pid_t pid = -1;
    int fd = -1;  // -1 when closed
    std::string block;
    size_t cursor = 0;
    std::string partial;  // a token whose end has not been read yet
    bool inToken = false;
    bool eof = false;
};

// Runs the programs of ZEB_SERVERDIR and NQX_SERVERDIR (one directory
// named twice runs once) and hands the accepted pairs to the host table.
// Only the first call in the daemon's life does anything.  0.
int doStaticEroq();
// Runs every static program of the directory, in name order, within the
// deadline (monotonic milliseconds).  0, or -1 when the directory cannot
// be read.
int doStaticEroqDir(const char* directory, int64_t deadlineMs);
// Starts the program (a script through /bin/sh) with its standard output
// on a new pipe.  0, or -1 (logged).
int pipe_popen(const char* path, const char* mode, esroqPipe* pipe, int script);
// The next blank-separated token (at most 4094 characters are kept):
// 1 copied, 0 the deadline passed first, -1 at the end of the output or on
// a read error.
int pipe_selectAndScan(const int64_t* deadlineMs, std::string* token, esroqPipe* pipe);
// Kills the program's group, closes the pipe and collects the program.
// 0, or -1 when the pipe is already closed.
int pipe_pclose(esroqPipe* pipe);
// pipe_selectAndScan with the time-out or read-error warning.
int readFromEsroq(const char* path, const int64_t* deadlineMs, std::string* token, esroqPipe* pipe);

// Tests only: the programs may run again.
void resetStaticEroq_();
