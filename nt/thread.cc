#include "nt/thread.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "nt/daemonutil.h"
#include "nt/proc.h"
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

void* threadMain(void* p) {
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
