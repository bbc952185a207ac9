// The single fatal exit of the daemon.  Every subsystem ends the process
// through ExitOnLogoff when it cannot go on, so that the reason is logged and
// the service manager learns that the daemon is stopping.  The exit lives in
// the lowest layer that calls it; what the layers above must do on the way
// out (the service manager's reports, the parser's memory) they register at
// start-up as the exit steps.
#pragma once

// Logs the reason (its name is usually the caller's own function name; the
// text "ExitOnLogoff()" marks the administrator's log-off), runs the exit
// steps (the daemon core reports "stopping" to the service manager when the
// daemon runs under one and removes the password socket), and ends the
// process with status -1.  Does not return.
[[noreturn]] void ExitOnLogoff(const char* reason);

// The steps of the layers above, run with the reason's name and the exit
// status after the log line (the daemon core's remove the password socket
// last).  Set once at start-up (the daemon core's registerExitSteps); null
// runs none.
using exitStepsFn = void (*)(const char* name, int status);
void setExitSteps(exitStepsFn steps);

// Tests only: in the sanitizer build, when the test support set
// ROQ_TEST_LEAK_CHECK=1 in the daemon's environment, looks for leaked
// memory now and writes LeakSanitizer's report to standard error.  The
// daemon ends with _exit, where no leak check would run otherwise.
// Does nothing in any other build or environment.
void leakCheckForTests();
