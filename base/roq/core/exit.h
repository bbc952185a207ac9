// The single fatal exit of the daemon.  Every subsystem ends the process
// through ExitOnLogoff when it cannot go on, so that the reason is logged and
// the service manager learns that the daemon is stopping.
#pragma once

// Logs the reason (its name is usually the caller's own function name; the
// text "ExitOnLogoff()" marks the administrator's log-off), reports
// "stopping" to the service manager when the daemon runs under one, and ends
// the process with status -1.  Does not return.
[[noreturn]] void ExitOnLogoff(const char* reason);

// Tests only: the function that ends the process, called with the exit
// status in place of exit(3).  If it returns, the process still exits.  A
// null hook restores exit(3).
using exitHookFn = void (*)(int status);
void setExitHook(exitHookFn hook);

// Tests only: in the sanitizer build, when the test support set
// ROQ_TEST_LEAK_CHECK=1 in the daemon's environment, looks for leaked
// memory now and writes LeakSanitizer's report to standard error.  The
// daemon ends with _exit, where no leak check would run otherwise.
// Does nothing in any other build or environment.
void leakCheckForTests();
