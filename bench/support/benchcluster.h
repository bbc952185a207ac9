// Benchmarks only: generated configuration directories for the daemon
// binary, and the daemon binary run as a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace bench {

// A fresh directory, removed with everything in it when the object goes:
// the tests' own.
using TempDir = testutil::TempDir;

// The address of generated host number i: 127.0.0.1 and 127.0.0.2 for the
// first two (so a daemon and a client can live on loopback), 10.a.b.c for
// the others.
std::string hostAddress(int i);

// Writes the parameter file, the hosts file, the shared file and the
// cluster file of cluster "b1" with hosts h0 .. h<n-1> (h0 the only master
// candidate, every host a server with one Boolean resource) into dir.
// The daemon's log goes to logDir; its port is port.  Host i's address is
// address(i); params, when given, are the lines of the cluster file's
// Parameters section.
void writeCluster(const std::string& dir, const std::string& logDir, int n, int port,
                  std::string (*address)(int) = hostAddress, const std::string& params = "");

// The daemon binary of the benchmark build (ROQ_BENCH_BINARY_DIR, set by
// scripts/bench.sh), or "" with a message on stderr when it is missing.
std::string daemonBinary();

// Starts the daemon with args (argv[0] is the binary) and the extra
// environment entries ("NAME=value"), its output to outFile; the child's
// pid, or -1.
pid_t spawnDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& outFile);

// CPU time (user + system, all threads) a live process has used so far, in
// seconds; a negative value when it cannot be read.
double processCpuSeconds(pid_t pid);

// A UDP port on 127.0.0.1 free for both UDP and TCP now, searched from base.
int freePort(int base);

// A ping request (a header alone) with the given reference code.
std::vector<char> pingRequest(int refCode);
// A request of the given code that is a header alone.
std::vector<char> headerRequest(int opCode, int refCode);

}  // namespace bench
