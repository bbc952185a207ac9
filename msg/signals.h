// Emulated signals and the wait they interrupt.
//
// A signal raised by any thread of the process wakes the wait of every
// thread that waits through selectWithSignals_, and the handlers registered
// for it run in the waiting thread, not in a signal context.  Each raised
// signal travels as a 6-byte record over a local socket pair: one pair per
// thread that waits (owned by that thread and closed when it ends), and one
// process pair that receives the signals raised before any thread waits.
//
// The real signals SIGTERM and SIGINT raise NT_SIGNAL_STOP once a handler
// for it is registered (a service manager's stop and Ctrl-C stop the
// daemon); SIGHUP is then ignored.  Once a handler for NT_SIGNAL_CHILD is
// registered, the end of a child process (SIGCHLD) raises it.
#pragma once

#include <sys/time.h>

#include "platform/sockset.h"

// The emulated stop signal; the daemon's stop handler is registered for it.
enum { NT_SIGNAL_STOP = 1703 };
// The emulated child-ended signal.
enum { NT_SIGNAL_CHILD = 14 };

// Library error numbers of the emulation (beyond the message table).
enum {
    NQE_SIG_INTERRUPTED = 1000,  // the wait woke for an emulated signal (no failure)
    NQE_SIG_READ = 1001,         // reading a signal socket failed
    NQE_SIG_SEND = 1002,         // sending a signal record failed
    NQE_SIG_PAIR = 1003,         // a socket pair could not be made
    NQE_SIG_TABLE_FULL = 1004,   // the handler table is full
    NQE_SIG_SELECT = 1005,       // the wait failed
    NQE_SIG_NO_SOCKET = 1006,    // no signal socket, or no set given
    NQE_SIG_HANDLER = 1007,      // a handler returned non-zero
};

enum { NT_SIG_HANDLERS = 10 };

// A handler gets the signal number; 0 means done, anything else failure.
typedef int (*ntSigHandler)(int signo);

// A signal socket pair: records are written to one end and read from the
// other, which is non-blocking.
struct ntSigSocks {
    int writeEnd;
    int readEnd;
};

// Registers a handler (a number may have several; all run, in registration
// order).  The first registration switches the emulation on.  1 when
// registered; 0 with nqerrno 1004 (table full) or 1003.  Not locked: call
// at start-up, before other threads raise or wait.
int ntSignal(int signo, ntSigHandler handler);
// While a function is set, the bridge calls it on the bridge's own thread
// for each SIGTERM and SIGINT before it raises the emulated stop signal: a
// program that is still starting serves no wait yet, so it stops there
// (the function does not return).  Null gives the stop back to the waits.
void ntSetStopWhileStarting(void (*fn)(int signo));
// Raises the signal for every thread that owns a pair, or for the process
// pair while none does.  Numbers from -9999 to 99999.  1 when every record
// was sent; 0 with nqerrno 1002 (or 3 for a number out of range); a failed
// send does not stop the others.  Any thread.
int ntSendSignal(int signo);
// The calling thread's pair, made on first use; null with nqerrno 98 or
// 1003.  The pair belongs to the thread and is closed when it ends.
ntSigSocks* getThreadSigSocks();

// Drops the pairs of threads that have ended (a thread's pair normally
// goes when the thread ends; a forked child inherits its parent's table
// without the threads).  A raise runs it first.
void ntSelectHTabCleanup();

// Waits as pfSelect does.  With the emulation on it also watches the
// calling thread's signal socket (added to the first given set unless that
// set holds it already or is full); when a signal arrives it runs the
// handlers of every pending record and returns the count of the other
// ready handles (0 when none) with errno EINTR and nqerrno 1000, the signal
// socket removed from the set.  -1 only for a failure: nqerrno 1005 (the
// wait failed, errno as it left it), 1006 (no pair or no set given; errno
// 0 for the latter), 1007 (a handler failed; later records stay queued),
// 1001 (reading the signal socket failed, errno as it left it).
int selectWithSignals_(int width, sockSet* readSet, sockSet* writeSet, sockSet* exceptSet,
                       const struct timeval* timeout);
// selectWithSignals_ through a kept wait (pfSelectKept): for a loop that
// waits on much the same sockets every time.  setsKey as pfSelectKept's,
// for the caller's sets (before the signal socket is added).
int selectWithSignalsKept_(sockWait* wait, int width, sockSet* readSet, sockSet* writeSet,
                           sockSet* exceptSet, const struct timeval* timeout, uint64_t setsKey = 0);

// Runs the handlers of the records pending in the process pair, for a
// caller that reads it instead of waiting on it: 0 when a handler failed
// (*status -1, nqerrno 1007); otherwise *status is the errno that ended
// the draining and the result 1 when it was EAGAIN, else -1 (nqerrno 1001).
int ntRunSignalHandlers(int* status);
// Closes both ends of the process pair that are open.
void ntCloseSigSocks();

// Tests only: forgets every handler and closes the process pair and every
// thread's pair, as before the first ntSignal.  The real-signal bridge,
// once started, stays; the end of a child no longer goes through it until
// a handler for NT_SIGNAL_CHILD is set again.
void resetSignals_();
