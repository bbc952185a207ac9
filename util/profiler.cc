// The function profiler: per-thread stacks of profiled call sites, per call
// path statistics, and the report thread that writes them out.
//
// Records live in the library's hash tables as C records (calloc/free): the
// tables free what they hold with one release function, and the report
// takes a thread's whole call-path table away under the lock and formats it
// outside.  A hook's own time is added to the overhead, which reports on
// itself like any call path.
#include "util/profiler.h"

#include <strings.h>
#include <sys/times.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/system.h"
#include "util/hashtab.h"
#include "util/logger.h"
#include "util/threads.h"

namespace {

// One running thread: the stack of profiled sites and its call paths.
struct profThread {
    long tid;
    int depth;     // profiled calls running
    int capacity;  // slots of stack
    int** stack;   // flag addresses, outermost first
    hTab* paths;   // call-path key -> profPath
};

// One call path (the stack at a stop): count and times in microseconds.
struct profTimes {
    long min;
    long max;
    long sum;
};
struct profPath {
    int depth;
    int** stack;  // copy of the stack, outermost first
    int count;
    profTimes real, user, sys;
};

struct profState {
    std::mutex lock;
    int on = 0;
    pid_t owner = 0;
    int timeLevel = 5;
    int interval = 300;
    float threshold = 0.01f;
    int logLevel = LOG_INFO;
    funcProfileLogFn logFn = nq_logmsg;
    hTab names{};    // "%p" of a flag -> heap name
    hTab threads{};  // "%ld" of a thread id -> profThread
    long cachedTid = 0;
    profThread* cached = nullptr;
    int hookCalls = 0;
    double overReal = 0, overUser = 0, overSys = 0;  // milliseconds
    time_t lastReport = 0;
};

profState& state() {
    static profState s;
    return s;
}

const int kNameBuckets = 100;
const int kThreadBuckets = 100;
const int kPathBuckets = 1000;
const int kPathBucketsAfterReport = 100;

long threadId() {
    return static_cast<long>(gettid());
}

// Off in any process but the owner; the first hook there switches it off.
bool onHere() {
    profState& s = state();
    if (!s.on)
        return false;
    if (s.owner != getpid()) {
        s.on = 0;
        return false;
    }
    return true;
}

struct stamp {
    struct timeval tv;
    clock_t user;
    clock_t sys;
};

stamp readStamp() {
    stamp st;
    pfTimeOfDay(&st.tv);
    struct tms t;
    times(&t);
    st.user = t.tms_utime;
    st.sys = t.tms_stime;
    return st;
}

double ticksToMs(long ticks) {
    return timingScale >= 1 ? ticks * 1000.0 / timingScale : 0.0;
}

// Adds the time since begin to the overhead and counts one hook call.
// REQUIRES: the lock.
void addOverhead(const stamp& begin) {
    profState& s = state();
    stamp end = readStamp();
    s.overReal +=
        (end.tv.tv_sec - begin.tv.tv_sec) * 1000.0 + (end.tv.tv_usec - begin.tv.tv_usec) / 1000.0;
    s.overUser += ticksToMs(static_cast<long>(end.user - begin.user));
    s.overSys += ticksToMs(static_cast<long>(end.sys - begin.sys));
    s.hookCalls++;
}

void freePath(void* value) {
    profPath* p = static_cast<profPath*>(value);
    if (p != nullptr)
        free(p->stack);
    free(p);
}

void freePathTable(hTab* table) {
    if (table == nullptr)
        return;
    h_freeTab_(table, freePath);
    free(table);
}

hTab* newPathTable(int buckets) {
    hTab* t = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    if (t != nullptr)
        h_initTab(t, buckets);
    return t;
}

void freeThread(void* value) {
    profThread* t = static_cast<profThread*>(value);
    if (t == nullptr)
        return;
    free(t->stack);
    freePathTable(t->paths);
    free(t);
}

// The calling thread's record, created when missing.  REQUIRES: the lock.
profThread* findThread(bool create) {
    profState& s = state();
    long tid = threadId();
    if (s.cached != nullptr && s.cachedTid == tid)
        return s.cached;
    char key[32];
    snprintf(key, sizeof key, "%ld", tid);
    hEnt* e = create ? h_addEnt_(&s.threads, key, nullptr) : h_getEnt_(&s.threads, key);
    if (e == nullptr)
        return nullptr;
    if (e->value == nullptr) {
        profThread* t = static_cast<profThread*>(calloc(1, sizeof(profThread)));
        if (t == nullptr || (t->paths = newPathTable(kPathBuckets)) == nullptr) {
            free(t);
            h_delEnt_(&s.threads, e);
            return nullptr;
        }
        t->tid = tid;
        e->value = t;
    }
    s.cached = static_cast<profThread*>(e->value);
    s.cachedTid = tid;
    return s.cached;
}

// The key of a stack: "%p#" for each address, outermost first.
std::string pathKey(int* const* stack, int depth) {
    std::string key;
    char one[24];
    for (int i = 0; i < depth; i++) {
        snprintf(one, sizeof one, "%p#", static_cast<void*>(stack[i]));
        key += one;
    }
    return key;
}

void addTime(profTimes& t, long value) {
    t.sum += value;
    if (value < t.min)
        t.min = value;
    if (value > t.max)
        t.max = value;
}

// A site's name as registered: "#" and blanks would break the path text.
char* registeredName(const char* name) {
    char* copy = strdup(name ? name : "");
    if (copy == nullptr)
        return nullptr;
    for (char* c = copy; *c; c++) {
        if (*c == '#')
            *c = '!';
        else if (*c == ' ')
            *c = '_';
    }
    return copy;
}

void reportThreadLoop() {
    for (;;) {
        sleep(1);
        time_t last;
        int interval;
        {
            profState& s = state();
            std::lock_guard<std::mutex> g(s.lock);
            if (!onHere())
                return;
            last = s.lastReport;
            interval = s.interval;
        }
        if (pfTime() - last >= interval)
            funcProfile_dump();
    }
}

void* reportThread(void*) {
    reportThreadLoop();
    return nullptr;
}

bool parseInt(const char* text, int* out) {
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parseFloat(const char* text, float* out) {
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    float v = strtof(text, &end);
    if (*end != '\0')
        return false;
    *out = v;
    return true;
}

std::vector<std::string> tokens(const char* text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* c = text;; c++) {
        bool sep = *c == '\0' || *c == '[' || *c == ']' || *c == ' ' || *c == '\t' || *c == '\n' ||
                   *c == '\r';
        if (!sep) {
            cur += *c;
            continue;
        }
        if (!cur.empty())
            out.push_back(cur);
        cur.clear();
        if (*c == '\0')
            break;
    }
    return out;
}

}  // namespace

int funcProfile_parse(const char* text, funcProfileOpts* opts, const char** error) {
    static const char kParse[] = "cannot parse this expression";
    const char* dummy;
    if (error == nullptr)
        error = &dummy;
    if (text == nullptr || opts == nullptr) {
        *error = kParse;
        return -1;
    }
    memset(opts, 0, sizeof *opts);
    if (strcasecmp(text, "n") == 0)
        return 0;
    if (strcasecmp(text, "y") == 0) {
        opts->flags = FPROF_ENABLE;
        return 0;
    }
    std::vector<std::string> words = tokens(text);
    if (words.empty()) {
        *error = kParse;
        return -1;
    }
    for (size_t i = 0; i < words.size(); i += 2) {
        if (i + 1 >= words.size()) {
            *error = kParse;
            return -1;
        }
        const std::string& key = words[i];
        const char* value = words[i + 1].c_str();
        if (key == "TIME_LEVEL") {
            if (!parseInt(value, &opts->timeLevel) || opts->timeLevel < 1) {
                *error = "TIME_LEVEL must be an integer greater than 0";
                return -1;
            }
            opts->flags |= FPROF_TIME_LEVEL;
        } else if (key == "INTERVAL") {
            if (!parseInt(value, &opts->interval) || opts->interval < 1) {
                *error = "INTERVAL must be an integer (seconds) greater than 0";
                return -1;
            }
            opts->flags |= FPROF_INTERVAL;
        } else if (key == "THRESHOLD") {
            if (!parseFloat(value, &opts->threshold) || !(opts->threshold >= 0.0f) ||
                !(opts->threshold < 1.0f)) {
                *error = "THRESHOLD must be a number less than 1.0, and no less than 0.0";
                return -1;
            }
            opts->flags |= FPROF_THRESHOLD;
        } else if (key == "LOG_LEVEL") {
            if (getLogLevelByName_(value, &opts->logLevel) != 0) {
                *error = "unknown value for LOG_LEVEL";
                return -1;
            }
            opts->flags |= FPROF_LOG_LEVEL;
        } else {
            *error = kParse;
            return -1;
        }
        opts->flags |= FPROF_ENABLE;
    }
    return 0;
}

int funcProfile_init(const funcProfileOpts* opts) {
    static const char fname[] = "funcProfile_init";
    if (opts == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: function called with NULL input", fname);
        return -1;
    }
    profState& s = state();
    std::unique_lock<std::mutex> g(s.lock);
    bool wasOn = onHere();
    if (!(opts->flags & FPROF_ENABLE) && !wasOn) {
        nq_logmsg(LOG_INFO, "%s: function profiler is not enabled", fname);
        return 0;
    }
    s.owner = getpid();
    if (opts->flags & FPROF_ENABLE) {
        if (((opts->flags & FPROF_TIME_LEVEL) && opts->timeLevel < 0) ||
            ((opts->flags & FPROF_INTERVAL) && opts->interval < 0) ||
            ((opts->flags & FPROF_THRESHOLD) &&
             !(opts->threshold >= 0.0f && opts->threshold < 1.0f)))
            return -1;
        if (opts->flags & FPROF_TIME_LEVEL)
            s.timeLevel = opts->timeLevel;
        if (opts->flags & FPROF_INTERVAL)
            s.interval = opts->interval;
        if (opts->flags & FPROF_THRESHOLD)
            s.threshold = opts->threshold;
        if (opts->flags & FPROF_LOG_LEVEL)
            s.logLevel = opts->logLevel;
        if ((opts->flags & FPROF_LOG_FN) && opts->logFn != nullptr)
            s.logFn = opts->logFn;
        if (!wasOn) {
            // Tables a parent left behind belong to the parent's threads.
            h_initTab(&s.names, kNameBuckets);
            h_initTab(&s.threads, kThreadBuckets);
            s.cached = nullptr;
            s.hookCalls = 0;
            s.overReal = s.overUser = s.overSys = 0;
            s.on = 1;
            s.lastReport = pfTime();
            thrThread_t t;
            if (thrCreate_(&t, reportThread, nullptr) == 0)
                thrDetach_(t);
            else
                nq_logmsg(LOG_ERR, "%s: cannot start the report thread", fname);
        }
    } else {
        nq_logmsg(LOG_WARNING, "%s: You must restart the process to disable function profiling",
                  fname);
    }
    const char* levelName = getLogLevelName_(s.logLevel);
    nq_logmsg(LOG_INFO,
              "%s: function profiler initialized with TIME_LEVEL=<%d>, INTERVAL=<%d>, "
              "THRESHOLD=<%f>, LOG_LEVEL=<%s>",
              fname, s.timeLevel, s.interval, static_cast<double>(s.threshold),
              levelName ? levelName : "<unknown>");
    return 0;
}

int isProfilerOn_() {
    profState& s = state();
    if (!s.on)
        return 0;
    std::lock_guard<std::mutex> g(s.lock);
    return onHere() ? 1 : 0;
}

int funcProfile_enabled(int level) {
    profState& s = state();
    if (!s.on || s.owner != getpid())
        return 0;
    return level < s.timeLevel ? 1 : 0;
}

void funcProfile_start(int* flag) {
    profState& s = state();
    if (!s.on)
        return;
    stamp begin = readStamp();
    std::lock_guard<std::mutex> g(s.lock);
    if (!onHere())
        return;
    profThread* t = findThread(true);
    if (t != nullptr) {
        if (t->depth >= t->capacity) {
            int cap = 2 * t->capacity + 100;
            void* grown = realloc(t->stack, cap * sizeof(int*));
            if (grown != nullptr) {
                t->stack = static_cast<int**>(grown);
                t->capacity = cap;
            }
        }
        if (t->depth < t->capacity)
            t->stack[t->depth++] = flag;
    }
    addOverhead(begin);
}

void funcProfile_stop(int* flag, const char* name, int real, int user, int sys) {
    profState& s = state();
    if (!s.on)
        return;
    stamp begin = readStamp();
    std::lock_guard<std::mutex> g(s.lock);
    if (!onHere())
        return;
    if (flag != nullptr && *flag == 0) {
        char key[24];
        snprintf(key, sizeof key, "%p", static_cast<void*>(flag));
        hEnt* e = h_addEnt_(&s.names, key, nullptr);
        if (e != nullptr) {
            char* copy = registeredName(name);
            if (copy != nullptr) {
                free(e->value);
                e->value = copy;
                *flag = 1;
            }
        }
    }
    profThread* t = findThread(false);
    // A stop with nothing started on this thread has no path to count.
    if (t != nullptr && t->depth > 0) {
        std::string key = pathKey(t->stack, t->depth);
        int isNew = 0;
        hEnt* e = h_addEnt_(t->paths, key.c_str(), &isNew);
        if (e != nullptr && e->value == nullptr) {
            profPath* p = static_cast<profPath*>(calloc(1, sizeof(profPath)));
            int** copy = static_cast<int**>(malloc(t->depth * sizeof(int*)));
            if (p == nullptr || copy == nullptr) {
                free(p);
                free(copy);
                h_delEnt_(t->paths, e);
                e = nullptr;
            } else {
                memcpy(copy, t->stack, t->depth * sizeof(int*));
                p->depth = t->depth;
                p->stack = copy;
                p->real.min = p->user.min = p->sys.min = LONG_MAX;
                e->value = p;
            }
        }
        if (e != nullptr) {
            profPath* p = static_cast<profPath*>(e->value);
            p->count++;
            addTime(p->real, real);
            addTime(p->user, user);
            addTime(p->sys, sys);
        }
        t->depth--;
    }
    addOverhead(begin);
}

int funcProfile_dump() {
    static const char fname[] = "funcProfile_dump";
    profState& s = state();
    if (!s.on)
        return 0;
    std::vector<std::pair<hTab*, long>> taken;
    time_t start, end;
    float threshold;
    int logLevel;
    funcProfileLogFn logFn;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!onHere())
            return 0;
        s.cached = nullptr;
        if (s.threads.count == 0)
            return 0;
        hTabIter it;
        for (hEnt* e = h_iterFirst_(&s.threads, &it); e != nullptr; e = h_iterNext_(&it)) {
            profThread* t = static_cast<profThread*>(e->value);
            hTab* fresh = newPathTable(kPathBucketsAfterReport);
            if (fresh == nullptr)
                continue;
            taken.emplace_back(t->paths, t->tid);
            t->paths = fresh;
            if (t->depth == 0) {
                freeThread(t);
                h_delEnt_(&s.threads, e);
            }
        }
        start = s.lastReport;
        end = pfTime();
        s.lastReport = end;
        threshold = s.threshold;
        logLevel = s.logLevel;
        logFn = s.logFn;
        double intervalMs = static_cast<double>(end - start) * 1000.0;
        if (s.overReal > intervalMs * threshold)
            logFn(logLevel, "%s: profiling overhead: count=%d rtime=%f utime=%f stime=%f", fname,
                  s.hookCalls, s.overReal, s.overUser, s.overSys);
        s.hookCalls = 0;
        s.overReal = s.overUser = s.overSys = 0;
    }
    double intervalUs = static_cast<double>(end - start) * 1000000.0;
    for (auto& [table, tid] : taken) {
        hTabIter it;
        for (hEnt* e = h_iterFirst_(table, &it); e != nullptr; e = h_iterNext_(&it)) {
            const profPath* p = static_cast<const profPath*>(e->value);
            if (static_cast<double>(p->real.sum) < intervalUs * threshold || p->count < 1)
                continue;
            std::string path;
            for (int i = 0; i < p->depth; i++) {
                if (i > 0)
                    path += "#";
                path += siteName_(p->stack[i]);
            }
            auto ms = [](long us) { return us / 1000; };
            long n = p->count;
            logFn(logLevel,
                  "PROFILE \"%s\": %d %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld "
                  "%d \"%s\"",
                  siteName_(p->stack[p->depth - 1]), p->count, ms(p->real.min), ms(p->real.max),
                  ms(p->real.sum / n), ms(p->real.sum), ms(p->user.min), ms(p->user.max),
                  ms(p->user.sum / n), ms(p->user.sum), ms(p->sys.min), ms(p->sys.max),
                  ms(p->sys.sum / n), ms(p->sys.sum), static_cast<long>(start),
                  static_cast<long>(end), tid, p->depth, path.c_str());
        }
        freePathTable(table);
    }
    return 0;
}

const char* siteName_(const void* flag) {
    profState& s = state();
    char key[24];
    snprintf(key, sizeof key, "%p", flag);
    std::lock_guard<std::mutex> g(s.lock);
    hEnt* e = h_getEnt_(&s.names, key);
    return e != nullptr && e->value != nullptr ? static_cast<const char*>(e->value) : "<?>";
}

void funcProfileReset_() {
    profState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.on = 0;
    if (s.threads.buckets != nullptr)
        h_freeTab_(&s.threads, freeThread);
    if (s.names.buckets != nullptr)
        h_freeTab_(&s.names, nullptr);
    s.cached = nullptr;
    s.cachedTid = 0;
    s.timeLevel = 5;
    s.interval = 300;
    s.threshold = 0.01f;
    s.logLevel = LOG_INFO;
    s.logFn = nq_logmsg;
    s.hookCalls = 0;
    s.overReal = s.overUser = s.overSys = 0;
}

// ---- Timed calls ------------------------------------------------------------

int timedCallBegin_(int level, int* flag, timedCall_* call) {
    if (timingScale < 1)
        return 0;
    int profiled = funcProfile_enabled(level);
    if (!profiled && logDebugLevel <= level)
        return 0;
    call->profiled = profiled;
    if (profiled)
        funcProfile_start(flag);
    stamp st = readStamp();
    call->realSec = st.tv.tv_sec;
    call->realUsec = st.tv.tv_usec;
    call->userTicks = static_cast<long>(st.user);
    call->sysTicks = static_cast<long>(st.sys);
    return 1;
}

void timedCallEnd_(int level, int* flag, const char* name, timedCall_* call) {
    stamp st = readStamp();
    long secs = st.tv.tv_sec - call->realSec;
    long usecs = st.tv.tv_usec - call->realUsec;
    long userTicks = static_cast<long>(st.user) - call->userTicks;
    long sysTicks = static_cast<long>(st.sys) - call->sysTicks;
    if (call->profiled) {
        long realUs = secs * 1000000L + usecs;
        long userUs = userTicks * 1000000L / timingScale;
        long sysUs = sysTicks * 1000000L / timingScale;
        auto clampInt = [](long v) {
            return static_cast<int>(v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v));
        };
        funcProfile_stop(flag, name, clampInt(realUs), clampInt(userUs), clampInt(sysUs));
    }
    if (logDebugLevel > level)
        nq_logmsg(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", level, name,
                  usecs / 1000.0 + secs * 1000.0, userTicks * 1000.0 / timingScale,
                  sysTicks * 1000.0 / timingScale);
}
