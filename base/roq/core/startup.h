// The daemon's main.  The process-wide settings that its start-up reads
// from the options and the parameter table are in the configuration layer
// (base/roq/conf/startvars.h), which the layers between read too.
#pragma once

#include <cstddef>

#include "base/roq/conf/startvars.h"

// The daemon: options, parameters, log, run-time keys, master list, the
// start of a master candidate or of any other host, then the loop.  Returns
// only for the exits of start-up (the process result); normal operation
// ends in shutdownRoq or ExitOnLogoff.
int roqMain(int argc, char** argv);
// Writes the usage line to stderr, reports stopped with -1 and exits -1.
[[noreturn]] void usage(const char* progName);
// Writes the version banner to stderr.
void printBanner();
