// The daemon's re-execution: a reconfiguration, or the way out of a state
// that only a fresh start mends.
#pragma once

#include <string>
#include <vector>

// Re-executes the daemon in place (same process id); does not return.  The
// new image gets the same options and the host's lock state in
// NQX_ROQ_LOCK; a failed exec ends the daemon through ExitOnLogoff.
[[noreturn]] void reconfig();
// The argument vector of the re-executed daemon: program, "-S" as a
// service, "-<level>" with a debug level, "-d" and the directory when one
// was given (and it is not "/").
std::vector<std::string> reconfigArgs(const std::string& program);
// The program to run: "<ZEB_SERVERDIR>/roq" when that is set, else the
// running program.
std::string reconfigProgram();
