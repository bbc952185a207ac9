// The mandatory directory (ZEB_MANDATORY_DIR): a directory that must stay
// writable for the host to serve.  While it cannot be written the daemon
// answers nothing; past its time-out the daemon shuts down.
//
// The write test runs in one test thread, created at the first test and kept
// for the life of the process, so that a hung file system costs the main
// thread at most 5 s per test.
#pragma once

// 1 while the mandatory directory cannot be written.
extern int mandatoryDirUnavailable;

// Asks the test thread to create and remove a file in mandatoryDir and
// waits up to 5 s for its answer.  1 writable; 0 not, no answer in time, or
// the thread cannot be created.  Main thread.
int testMandatoryDir();
// Mark the directory unavailable / available again, logging the change.
void enterUnavailableMode();
void enterAvailableMode();
