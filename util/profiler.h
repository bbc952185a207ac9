// The function profiler and the timed calls.
//
// Profiled call sites call funcProfile_start on entry and funcProfile_stop
// on exit.  While the profiler is on, it keeps per thread the stack of
// profiled sites that are running and, per call path (the stack at the
// stop), the count and the minimum, maximum and sum of the real, user and
// system times.  A report thread writes every INTERVAL seconds one line per
// call path that used more than THRESHOLD of the interval, and a line on the
// profiler's own cost when that exceeds the same share.
//
// A process that never calls funcProfile_init pays one process-id compare
// and one flag test per hook.  The profiler belongs to the process that
// started it: a child that inherited its memory finds it off.
//
// Thread-safety: every call may come from any thread; one process-wide lock
// serialises the hooks and the report.
#pragma once

// Bits of funcProfileOpts.flags.
enum : int {
    FPROF_ENABLE = 0x1,
    FPROF_TIME_LEVEL = 0x2,
    FPROF_INTERVAL = 0x4,
    FPROF_THRESHOLD = 0x8,
    FPROF_LOG_LEVEL = 0x10,
    FPROF_LOG_FN = 0x20,
};

// Where report lines go: a function taking (level, format, arguments).
typedef void (*funcProfileLogFn)(int level, const char* fmt, ...);

// The input of funcProfile_init; only the values whose flag is set count.
struct funcProfileOpts {
    int flags;               // FPROF_* bits
    int timeLevel;           // hooks active below this level (default 5)
    int interval;            // seconds between reports (default 300)
    float threshold;         // 0 <= share < 1 of the interval (default 0.01)
    int logLevel;            // level of the report lines (default LOG_INFO)
    funcProfileLogFn logFn;  // default nq_logmsg
};

// Parses a profiling setting: "n" (off), "y" (on with the defaults) or
// KEY VALUE pairs (TIME_LEVEL, INTERVAL, THRESHOLD, LOG_LEVEL) separated by
// blanks or square brackets.  0, or -1 with *error (when given) pointing at
// a fixed text saying what is wrong.
int funcProfile_parse(const char* text, funcProfileOpts* opts, const char** error);
// Starts the profiler in this process, or changes the given values of a
// running one (it cannot be switched off again).  0, or -1 for null options
// or values out of range.
int funcProfile_init(const funcProfileOpts* opts);
// 1 when the profiler is on in this process and level is below TIME_LEVEL.
int funcProfile_enabled(int level);
// 1 when the profiler is on in this process.
int isProfilerOn_();
// Entry hook; flag is the call site's own static word (0 at first).
void funcProfile_start(int* flag);
// Exit hook with the times the caller measured for this call, in
// microseconds.  A stop without a matching start is ignored.
void funcProfile_stop(int* flag, const char* name, int real, int user, int sys);
// Writes a report of the call paths since the last one.  0.
int funcProfile_dump();
// The registered name of a call site, "<?>" when unknown.  The text stays
// valid for the life of the process.
const char* siteName_(const void* flag);

// Tests only: switches the profiler off and forgets every table and value.
void funcProfileReset_();

// ---- Timed calls ------------------------------------------------------------

// The bookkeeping of one timed call; see TIMEIT.
struct timedCall_ {
    int profiled;  // funcProfile_start was called
    long realSec;  // wall clock at the start
    long realUsec;
    long userTicks;  // process times at the start (clock ticks)
    long sysTicks;
};

// 1 when a call at level must be timed: timingScale is at least 1 and the
// profiler is enabled for level or logDebugLevel is above it.  Then records
// the start (calling funcProfile_start when the profiler is enabled).
int timedCallBegin_(int level, int* flag, timedCall_* call);
// Reads the clocks again, reports the call to the profiler and, with
// logDebugLevel above level, logs "L%d %s rtime %.2f ms, utime %.2f ms,
// stime %.2f ms" at LOG_INFO.
void timedCallEnd_(int level, int* flag, const char* name, timedCall_* call);

// Times one statement at a level (0, 1, 2 ...) under a name:
//   TIMEIT(0, rc = readShared(), "readShared()");
#define TIMEIT(level, statement, name)                                  \
    do {                                                                \
        static int timeitFlag_ = 0;                                     \
        timedCall_ timeitCall_;                                         \
        if (timedCallBegin_((level), &timeitFlag_, &timeitCall_)) {     \
            statement;                                                  \
            timedCallEnd_((level), &timeitFlag_, (name), &timeitCall_); \
        } else {                                                        \
            statement;                                                  \
        }                                                               \
    } while (0)
