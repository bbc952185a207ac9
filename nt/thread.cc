#include "nt/thread.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "nt/daemonutil.h"
#include "nt/proc.h"
#include "platform/job.h"
#include "platform/process.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

struct startBlock {
    ntThreadRoutine routine;
    intptr_t arg;
    bool setNice;
    int nice;
    // With a priority: the starter waits for the thread's verdict.
    std::mutex lock;
    std::condition_variable decided;
    int verdict = -1;  // -1 pending, 0 running, else errno
};

int niceOfPriority(int priority) {
    int nice = -5 * priority;
    return nice < -20 ? -20 : (nice > 19 ? 19 : nice);
}

// The kernel thread id of every thread the starters made, by handle, so
// that a priority can be read or set through the handle.  An entry lives
// until the thread is waited for.
std::mutex gTidLock;
std::condition_variable gTidSeen;
std::map<pthread_t, pid_t> gTids;

void registerTid() {
    std::lock_guard<std::mutex> guard(gTidLock);
    gTids[pthread_self()] = gettid();
    gTidSeen.notify_all();
}

// The kernel id of the thread behind a handle; -1 when unknown.
pid_t tidOf(ntThreadHandle handle) {
    const pthread_t t = static_cast<pthread_t>(handle);
    if (pthread_equal(t, pthread_self()))
        return gettid();
    std::lock_guard<std::mutex> guard(gTidLock);
    auto it = gTids.find(t);
    return it != gTids.end() ? it->second : -1;
}

// The priority a nice value stands for: the inverse of niceOfPriority,
// the ends of the nice range giving idle (-15) and time-critical (15).
int priorityOfNice(int nice) {
    if (nice >= 19)
        return -15;
    if (nice <= -20)
        return 15;
    const int p = -nice / 5;
    const int rest = -nice % 5;
    return rest >= 3 ? p + 1 : (rest <= -3 ? p - 1 : p);
}

// Block of beginThreadEx_: the routine takes a pointer.
struct exBlock {
    unsigned (*routine)(void*);
    void* arg;
};

intptr_t exMain(intptr_t p) {
    exBlock b = *reinterpret_cast<exBlock*>(p);
    delete reinterpret_cast<exBlock*>(p);
    b.routine(b.arg);
    return 0;
}

void* threadMain(void* p) {
    registerTid();
    startBlock* b = static_cast<startBlock*>(p);
    ntThreadRoutine routine = b->routine;
    intptr_t arg = b->arg;
    if (b->setNice) {
        int err = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), b->nice) == 0 ? 0 : errno;
        {
            std::lock_guard<std::mutex> guard(b->lock);
            b->verdict = err;
            b->decided.notify_all();
        }
        // The starter owns the block from here.
        if (err != 0)
            return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
    } else {
        delete b;
    }
    return reinterpret_cast<void*>(routine(arg));
}

int startThread(startBlock* b, unsigned stackSize, pthread_t* out) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize > 0) {
        size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
        pthread_attr_setstacksize(&attr, size);
    }
    int rc = pthread_create(out, &attr, threadMain, b);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        // Known by its handle from here on (its priority can be read).
        std::unique_lock<std::mutex> guard(gTidLock);
        const pthread_t t = *out;
        gTidSeen.wait(guard, [t] { return gTids.count(t) != 0; });
    }
    return rc;
}

struct classNice {
    int cls;
    int nice;
};
const classNice kClasses[] = {
    {NT_REALTIME_PRIORITY_CLASS, -20},    {NT_HIGH_PRIORITY_CLASS, -10},
    {NT_ABOVE_NORMAL_PRIORITY_CLASS, -5}, {NT_NORMAL_PRIORITY_CLASS, 0},
    {NT_BELOW_NORMAL_PRIORITY_CLASS, 10}, {NT_IDLE_PRIORITY_CLASS, 19},
};

int dupHandle(int* handle, bool inherit) {
    if (handle == nullptr) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    int copy = fcntl(*handle, inherit ? F_DUPFD : F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    close(*handle);
    *handle = copy;
    return 0;
}

std::mutex gPopenLock;
FILE* gPopenStream = nullptr;
pid_t gPopenPid = -1;

}  // namespace

ntThreadHandle beginThread_(ntThreadRoutine routine, unsigned stackSize, intptr_t arg) {
    if (routine == nullptr)
        return -1;
    startBlock* b = new (std::nothrow) startBlock;
    if (b == nullptr)
        return -1;
    b->routine = routine;
    b->arg = arg;
    b->setNice = false;
    pthread_t t;
    if (startThread(b, stackSize, &t) != 0) {
        delete b;
        return -1;
    }
    return static_cast<ntThreadHandle>(t);
}

ntThreadHandle beginThreadEx_(void* security, unsigned stackSize, unsigned (*routine)(void*),
                              void* arg, unsigned creationFlags, unsigned* threadId) {
    (void)security;
    (void)creationFlags;
    if (routine == nullptr)
        return 0;
    exBlock* b = new (std::nothrow) exBlock{routine, arg};
    if (b == nullptr)
        return -1;
    ntThreadHandle h = beginThread_(exMain, stackSize, reinterpret_cast<intptr_t>(b));
    if (h == -1) {
        delete b;
        return 0;
    }
    if (threadId != nullptr)
        *threadId = static_cast<unsigned>(tidOf(h));
    return h;
}

int startThreadPrio_(ntThreadRoutine routine, intptr_t arg, void* ignored, const threadAttr* attr,
                     threadRef* out) {
    (void)ignored;
    if (routine == nullptr || out == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (attr == nullptr) {
        ntThreadHandle h = beginThread_(routine, 0, arg);
        if (h == -1) {
            nqerrno = NQE_THREAD_SYS;
            return -1;
        }
        out->handle = h;
        out->id = 0;
        return 0;
    }
    startBlock* b = new (std::nothrow) startBlock;
    if (b == nullptr) {
        nqerrno = NQE_THREAD_SYS;
        return -1;
    }
    b->routine = routine;
    b->arg = arg;
    b->setNice = true;
    b->nice = niceOfPriority(attr->priority);
    pthread_t t;
    if (startThread(b, attr->stackSize > 0 ? static_cast<unsigned>(attr->stackSize) : 0, &t) != 0) {
        delete b;
        nqerrno = NQE_THREAD_SYS;
        return -1;
    }
    int verdict;
    {
        std::unique_lock<std::mutex> guard(b->lock);
        b->decided.wait(guard, [b] { return b->verdict != -1; });
        verdict = b->verdict;
    }
    delete b;
    if (verdict != 0) {
        pthread_join(t, nullptr);
        errno = verdict;
        nqerrno = NQE_THREAD_SYS;
        return -1;
    }
    out->handle = static_cast<ntThreadHandle>(t);
    out->id = 0;
    return 0;
}

ntThreadHandle waitThread_(ntThreadHandle handle, intptr_t* exitCode) {
    if (handle == -1 || handle == 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    void* result = nullptr;
    if (pthread_join(static_cast<pthread_t>(handle), &result) != 0) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(gTidLock);
        gTids.erase(static_cast<pthread_t>(handle));
    }
    if (exitCode != nullptr)
        *exitCode = reinterpret_cast<intptr_t>(result);
    return handle;
}

int getPriorityByPid_(pid_t pid, int* priorityClass) {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (nice == -1 && errno != 0)
        return NQE_SYS_CALL;
    int best = NT_NORMAL_PRIORITY_CLASS, bestDistance = 100;
    for (const classNice& c : kClasses) {
        int d = abs(c.nice - nice);
        if (d < bestDistance) {
            bestDistance = d;
            best = c.cls;
        }
    }
    if (priorityClass != nullptr)
        *priorityClass = best;
    return 0;
}

int setPriorityByPid_(pid_t pid, int priorityClass) {
    for (const classNice& c : kClasses)
        if (c.cls == priorityClass)
            return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), c.nice) == 0 ? 0
                                                                                  : NQE_SYS_CALL;
    return NQE_SYS_CALL;
}

int getPriorityClass_(int hProcess, int* priorityClass) {
    const pid_t pid = pfPidfdPid(hProcess);
    return pid > 0 ? getPriorityByPid_(pid, priorityClass) : NQE_SYS_CALL;
}

int setPriorityClass_(int hProcess, int priorityClass) {
    const pid_t pid = pfPidfdPid(hProcess);
    return pid > 0 ? setPriorityByPid_(pid, priorityClass) : NQE_SYS_CALL;
}

int getThreadPriority_(ntThreadHandle handle, int* priority) {
    const pid_t tid = tidOf(handle);
    if (tid <= 0)
        return NQE_SYS_CALL;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0)
        return NQE_SYS_CALL;
    if (priority != nullptr)
        *priority = priorityOfNice(nice);
    return 0;
}

int setThreadPriority_(ntThreadHandle handle, int priority) {
    const pid_t tid = tidOf(handle);
    if (tid <= 0)
        return NQE_SYS_CALL;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceOfPriority(priority)) == 0
               ? 0
               : NQE_SYS_CALL;
}

int procModulePath_(pid_t pid, char* buf, size_t size) {
    if (buf == nullptr || size == 0)
        return -1;
    char path[NT_MODULE_PATH_MAX + 1];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), path, sizeof path);
    // A longer path than a module path may be is not written at all.
    if (n <= 0 || n > NT_MODULE_PATH_MAX)
        return -1;
    path[n] = '\0';
    snprintf(buf, size, "CommandLine: %s", path);
    return 0;
}

pid_t getRootPid_() {
    pid_t root = getpid();
    const pid_t group = getpgrp();
    pfProcInfo info;
    // Up the parents while they belong to the same job (process group).
    for (int depth = 0; depth < 4096 && pfProcRead(root, &info) == 0; depth++) {
        pfProcInfo parent;
        if (info.ppid <= 0 || pfProcRead(info.ppid, &parent) != 0 || parent.pgid != group)
            break;
        root = info.ppid;
    }
    return root;
}

namespace {
struct sharedStrings {
    std::mutex lock;
    bool read = false;
    std::string first, second;
};
sharedStrings& shared() {
    static sharedStrings s;
    return s;
}
}  // namespace

int readSharedStrings_(const char** first, const char** second) {
    sharedStrings& s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.read) {
        const int fd = shm_open(NT_SHARED_STRINGS_NAME, O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size <= 0) {
            close(fd);
            return -1;
        }
        const size_t size = st.st_size < NT_SHARED_STRINGS_SIZE
                                ? static_cast<size_t>(st.st_size)
                                : static_cast<size_t>(NT_SHARED_STRINGS_SIZE);
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED)
            return -1;
        // Copied out, so that a mapping without a terminator or one the
        // creator shrinks cannot be read past.
        const char* text = static_cast<const char*>(map);
        const size_t len1 = strnlen(text, size);
        s.first.assign(text, len1);
        if (len1 + 1 < size)
            s.second.assign(text + len1 + 1, strnlen(text + len1 + 1, size - len1 - 1));
        else
            s.second.clear();
        munmap(map, size);
        s.read = true;
    }
    if (first != nullptr)
        *first = s.first.c_str();
    if (second != nullptr)
        *second = s.second.c_str();
    return 0;
}

void resetSharedStrings_() {
    sharedStrings& s = shared();
    std::lock_guard<std::mutex> guard(s.lock);
    s.read = false;
    s.first.clear();
    s.second.clear();
}

int dupInherit_(int* handle) {
    return dupHandle(handle, true);
}

int dupNoInherit_(int* handle) {
    return dupHandle(handle, false);
}

int dupSocketInherit_(int* socket) {
    return dupHandle(socket, true);
}

int procEnablePriv_() {
    return 0;
}

FILE* popenNt_(const char* command) {
    std::lock_guard<std::mutex> guard(gPopenLock);
    if (command == nullptr || gPopenStream != nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        nqerrno = NQE_SYS_CALL;
        return nullptr;
    }
    std::string line = command;
    char** argv = buildArgv(nullptr, &line[0]);
    if (argv == nullptr || argv[0] == nullptr) {
        free(argv);
        close(fds[0]);
        close(fds[1]);
        nqerrno = argv == nullptr ? NQE_NO_MEM : NQE_FORK;
        return nullptr;
    }
    int flags[1] = {PROC_STDOUT | PROC_STDERR};
    int handles[1] = {fds[1]};
    procStdHandles std;
    memset(&std, 0, sizeof std);
    std.count = 1;
    std.flags = flags;
    std.handles = handles;
    std.niceValue = -1;
    childProc child;
    int rc = procStart_(argv, nullptr, PROC_NEW_CONSOLE | PROC_CALLER_PRIORITY, &std, &child);
    free(argv);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        nqerrno = NQE_FORK;
        return nullptr;
    }
    FILE* stream = fdopen(fds[0], "r");
    if (stream == nullptr) {
        close(fds[0]);
        nqerrno = NQE_SYS_CALL;
        return nullptr;
    }
    gPopenStream = stream;
    gPopenPid = static_cast<pid_t>(child.pid);
    return stream;
}

int pcloseNt_(FILE* stream) {
    pid_t pid;
    {
        std::lock_guard<std::mutex> guard(gPopenLock);
        if (stream == nullptr || stream != gPopenStream)
            return -1;
        fclose(stream);
        gPopenStream = nullptr;
        pid = gPopenPid;
        gPopenPid = -1;
    }
    // Waits as pclose does: the code right after the output ended would
    // otherwise depend on how quickly the command exits.
    int status = 0;
    if (procWaitChld_(pid, &status, nullptr, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void killSimpleProcess_(pid_t pid) {
    if (pid <= 0 || kill(pid, SIGKILL) != 0) {
        nq_logmsg(LOG_ERR, "killSimpleProcess_: TerminateProcess() fail!");
        return;
    }
    if (logClass & (LC_EXEC | LC_TRACE))
        nq_logmsg(LOG_DEBUG, "Process <%d> is killed!", pid);
}

int isProcessAlive_(pid_t pid) {
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
        return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size())
        return -1;
    char state = text[paren + 2];
    return (state == 'Z' || state == 'X') ? -1 : 0;
}

void formatLastError_(const char* name) {
    int err = errno;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s() failed with error %d: %s", name ? name : "", err, strerror(err));
    errno = err;
}

const char* getHomePath_() {
    static char buf[4096];
    const char* home = getenv("HOME");
    if (home == nullptr)
        return nullptr;
    snprintf(buf, sizeof buf, "%s", home);
    return buf;
}

const char* nextListItem_(const char* text, const char** start, int* length) {
    if (text == nullptr)
        return nullptr;
    const char* semi = strchr(text, ';');
    size_t n = semi != nullptr ? static_cast<size_t>(semi - text) : strlen(text);
    if (n > 0 && text[n - 1] == '\\')
        n--;
    if (start != nullptr)
        *start = text;
    if (length != nullptr)
        *length = static_cast<int>(n);
    return semi != nullptr ? semi + 1 : nullptr;
}

void* loadLib_(const char* path) {
    if (path == nullptr)
        return nullptr;
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed: %s", "loadLib_", "dlopen", path, dlerror());
    return module;
}

void freeLib_(void* module) {
    if (module != nullptr)
        dlclose(module);
}

void* getLibProc_(void* module, const char* symbol) {
    if (module == nullptr || symbol == nullptr)
        return nullptr;
    return dlsym(module, symbol);
}
