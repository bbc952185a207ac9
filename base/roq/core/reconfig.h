// The daemon's re-execution (a reconfiguration, or the way out of a state
// that only a fresh start mends), and the checks a start makes, run in a
// child process beside the loop before a reconfiguration or a parameter
// update is done.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

// Re-executes the daemon in place (same process id); does not return.  The
// new image gets the same options and the host's lock state in
// NQX_ROQ_LOCK; a failed exec ends the daemon through ExitOnLogoff.
[[noreturn]] void reconfig();
// The argument vector of the re-executed daemon: program, "-S" as a
// service, "-<level>" with a debug level, "-d" and the directory when one
// was given (and it is not "/"), "-m" and the host name when one was given,
// "-D" when it was given: every start option the daemon runs with.
std::vector<std::string> reconfigArgs(const std::string& program);
// The program to run: "<ZEB_SERVERDIR>/roq" when that is set, else the
// running program's resolved path (so the new image keeps its name).
std::string reconfigProgram();
// Checks the configuration a re-execution would read beside the loop: the
// program's check mode (-C) in a child process with the daemon's own -d and
// -m, its findings logged on failure (a check cut off at its limit as a
// time-out alone), all within checkTimeoutMs.  reconfigCheckStart starts it (0, or -1 after
// logging; a check already under way is kept); reconfigCheckPoll reads its output, waiting up to
// waitMs, and gives 1 while it runs, then its verdict once: 0 when the check passed (a host that is
// not a master candidate passes when its check reaches the slave-only notice), -1 after logging
// otherwise.
int reconfigCheckStart(int checkTimeoutMs);
int reconfigCheckPoll(int waitMs);
bool reconfigCheckRunning();
// The same check of a parameter file not yet in place, beside the loop,
// as the next start reads the file: without the settings of the daemon's
// environment over it.  The check reads newText wherever it would read the
// file at filePath, and another reads currentText so: the new text passes
// unless it adds findings (or it fails otherwise, or does not end within
// checkTimeoutMs).  One at a time: paramCheckStart gives 0 when it
// started, -1 after logging (or while one runs); paramCheckPoll gives 1
// while it runs, then once 0 when it passed, -1 after logging what the new
// text adds, each finding once, or -2 after logging that the check of the
// new text reached its limit (a time-out, no finding).
int paramCheckStart(const char* filePath, const std::string& currentText,
                    const std::string& newText, int checkTimeoutMs);
int paramCheckPoll(int waitMs);
bool paramCheckRunning();
