// Threads, locks, condition variables, thread-local keys, once-calls, two
// polling loops and the millisecond timers.
//
// The rest of the library speaks this small thread vocabulary instead of
// the system's own.  Every operation returns 0 for success and the system's
// error number otherwise, unless its line says more.  Errors are returned,
// never logged.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>

// A lock that its owning thread may take again (recursive).
typedef pthread_mutex_t thrMutex_t;
// A thread handle.
typedef pthread_t thrThread_t;
// A thread-local slot.
typedef pthread_key_t thrKey_t;
typedef void* (*thrStartFn)(void* arg);

// An auto-reset event: one set releases one wait (or the next wait when
// none is waiting); not set when created.
struct thrEvent_t {
    int open;  // 1 between thrEventCreate_ and thrEventClose_
    int set;
    pthread_mutex_t lock;
    pthread_cond_t cond;
};

// A condition variable.  A signal or broadcast grants wake-ups only to
// threads waiting at that moment; nothing is kept for later waiters.
struct thrCond {
    pthread_mutex_t lock;  // guards the counters; never held by a sleeper
    pthread_cond_t cond;   // where waiters sleep between looks
    int waiters;           // threads waiting
    int releases;          // wake-ups granted and not yet taken
    unsigned generation;   // moves on with every signal or broadcast that grants
};

// Once-control: both 0 at first.
struct thrOnce_t {
    std::atomic<int> started;
    std::atomic<int> done;
};
#define THR_ONCE_INIT \
    {                 \
        {0}, {        \
            0         \
        }             \
    }

// The result of a timed wait that ran out (the system's time-out number).
enum { THR_TIMED_OUT = 10060 };

// Locks.  All are recursive; destroy only an unlocked lock.
int thrMutexInit_(thrMutex_t* mutex);
int thrMutexInit2_(thrMutex_t* mutex);
// As thrMutexInit_, after the library's one-time thread set-up (callers
// arriving while it runs wait for it); 22 when the set-up has not happened.
int thrMutexInitChecked_(thrMutex_t* mutex);
// Initialises the lock on first use: when *state is 0, under one process
// guard, the lock is initialised and *state set to 1 (once, however many
// threads arrive together).  Returns the threads switch (1).
int thrMutexInitLazy_(int* state, thrMutex_t* mutex);
int thrMutexLock_(thrMutex_t* mutex);
int thrMutexUnlock_(thrMutex_t* mutex);
int thrMutexDestroy_(thrMutex_t* mutex);

// Events.  thrEventCreate_ returns 0 or -1.  thrEventWait_ waits without
// limit.  thrEventClose_ releases an open event and marks it closed.
int thrEventCreate_(thrEvent_t* event);
int thrEventWait_(thrEvent_t* event);
int thrEventSet_(thrEvent_t* event);
int thrEventClose_(thrEvent_t* event);

// Threads.  thrJoin_ waits without limit and stores the thread's result
// when asked; thrDetach_ lets the thread go; thrExit_ ends the calling
// thread with the code as its result.
int thrCreate_(thrThread_t* thread, thrStartFn start, void* arg);
int thrJoin_(thrThread_t thread, void** result);
int thrDetach_(thrThread_t thread);
void thrExit_(int code);
thrThread_t thrSelf_();

// Condition variables.  The waits leave the caller's mutex (taken once by
// the caller) while waiting and hold it again on return, also after a
// time-out.  thrCondTimedWait_ returns 0 when woken, THR_TIMED_OUT after the
// seconds have passed without a wake-up.
int thrCondInit_(thrCond* cond);
int thrCondDestroy_(thrCond* cond);
int thrCondTimedWait_(thrCond* cond, thrMutex_t* mutex, int seconds);
int thrCondWait_(thrCond* cond, thrMutex_t* mutex);
int thrCondSignal_(thrCond* cond);
int thrCondBroadcast_(thrCond* cond);

// Thread-local keys.  The destructor is not used.  thrGetSpecific_ gives
// null for a null key and for a thread that never set a value.
int thrKeyCreate_(thrKey_t* key, void (*destructor)(void*));
int thrKeyDelete_(thrKey_t* key);
void* thrGetSpecific_(thrKey_t* key);
int thrSetSpecific_(thrKey_t* key, void* value);

// Runs init exactly once per control: the first caller runs it, the others
// return only after it has finished (they look every 10 ms).  A null
// control or one already done returns at once.
int thrOnce_(thrOnce_t* control, void (*init)());

// Kept for callers that prepare a signal set around thread starts; it
// blocks nothing.
int thrBlockSignals_();

// Calls test(arg, 0, ms) until it returns non-zero, sleeping ms
// milliseconds between calls; returns that result.
int pollUntil_(int (*test)(void* arg, int flag, int ms), void* arg, int ms);
// Calls step(stepArg) and then test(testArg) until the test returns
// non-zero; returns that result.
int repeatUntil_(int (*step)(void* arg), void* stepArg, int (*test)(void* arg), void* testArg);

// Millisecond timers.  A timer is an absolute time of day.  One process-wide
// value holds the earliest pending deadline ("none": 2147483647 seconds);
// the timers belong to one thread.
//
// Sets the timer to now plus ms and makes it the earliest deadline when it
// comes earlier; returns the earliest deadline.
struct timeval armTimer_(struct timeval* timer, int ms);
// 1 when the time of day has reached the timer; otherwise makes the timer
// the earliest deadline when it comes earlier, and returns 0.
int timerExpired_(const struct timeval* timer);
// Stores the time from now to the earliest deadline (0 when it has passed)
// and forgets the deadline; returns 0 when it had passed, else 1.
int timeLeft_(struct timeval* left);
// Does nothing; 0.
int clearTimers_();
// Tests only: forget the earliest deadline.
void resetTimers_();
