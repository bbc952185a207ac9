// Signal emulation over local socket pairs, and the bridge that turns the
// real stop signals into the emulated one.
#include "msg/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "msg/testhooks.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/threads.h"

namespace {
const int kRecordSize = 6;

struct HandlerEntry {
    int signo;
    ntSigHandler handler;
};

struct SigState {
    std::atomic<bool> on{false};
    HandlerEntry table[NT_SIG_HANDLERS] = {};
    std::atomic<int> count{0};
    ntSigSocks process = {-1, -1};
    thrOnce_t tableOnce = THR_ONCE_INIT;
    thrMutex_t lock;  // the thread table and every send
    std::map<pid_t, std::unique_ptr<ntSigSocks>> threads;
    std::atomic<unsigned> generation{0};  // moved on by resetSignals_
    bool bridgeStarted = false;
    int bridgePipe[2] = {-1, -1};
};

// Never destroyed: threads ending during exit (and the bridge thread) may
// still reach the state after static objects are gone.
SigState& state() {
    alignas(SigState) static unsigned char storage[sizeof(SigState)];
    static SigState* s = ::new (storage) SigState();
    return *s;
}

void closePair(ntSigSocks* pair) {
    if (pair->writeEnd >= 0)
        close(pair->writeEnd);
    if (pair->readEnd >= 0) {
        sockWaitForget(pair->readEnd);  // a kept wait must not take a new socket for it
        close(pair->readEnd);
    }
    pair->writeEnd = pair->readEnd = -1;
}

// A pair whose records keep their boundaries; both ends non-blocking, so
// that a raise never waits on a thread that has stopped reading.
int makePair(ntSigSocks* pair, const char* fname) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "socketpair");
        return -1;
    }
    pair->writeEnd = sv[0];
    pair->readEnd = sv[1];
    return 0;
}

void sigTableInit() {
    SigState& s = state();
    thrMutexInit_(&s.lock);
}

// The thread still runs in this process (a forked child has none of its
// parent's other threads).
bool threadRuns(pid_t tid) {
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Under the lock: drops the pairs of ended threads.
void cleanupLocked(SigState& s) {
    for (auto it = s.threads.begin(); it != s.threads.end();) {
        if (threadRuns(it->first)) {
            ++it;
            continue;
        }
        closePair(it->second.get());
        it = s.threads.erase(it);
        // A pointer a thread kept to a dropped pair must be looked up again.
        s.generation++;
    }
}

void dropThreadPair(pid_t tid) {
    SigState& s = state();
    thrOnce_(&s.tableOnce, sigTableInit);
    thrMutexLock_(&s.lock);
    auto it = s.threads.find(tid);
    if (it != s.threads.end()) {
        closePair(it->second.get());
        s.threads.erase(it);
    }
    thrMutexUnlock_(&s.lock);
}

// Owns the calling thread's pair: when the thread ends, its entry and both
// sockets go with it.
struct ThreadPairOwner {
    pid_t tid = 0;
    ~ThreadPairOwner() {
        if (tid != 0)
            dropThreadPair(tid);
    }
};
thread_local ThreadPairOwner tPairOwner;

int sendRecord(int fd, const char* record) {
    ssize_t n = send(fd, record, kRecordSize, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == kRecordSize)
        return 0;
    if (n >= 0)
        errno = EMSGSIZE;
    nqerrno = NQE_SIG_SEND;
    return -1;
}

// Reads the records pending at the read end and runs their handlers.
// 0 when the reads ended (*endErr: the errno that ended them), -1 when a
// handler failed.
int drainRecords(int readEnd, int* endErr) {
    SigState& s = state();
    for (;;) {
        char record[kRecordSize + 1];
        ssize_t n = recv(readEnd, record, kRecordSize, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // No bytes means the write end is gone: the pair is broken.
            *endErr = n == 0 ? EPIPE : errno;
            return 0;
        }
        record[n] = '\0';
        int signo = static_cast<int>(strtol(record, nullptr, 10));
        for (int i = 0; i < s.count.load(); i++) {
            if (s.table[i].signo != signo || s.table[i].handler == nullptr)
                continue;
            if (s.table[i].handler(signo) != 0) {
                nqerrno = NQE_SIG_HANDLER;
                return -1;
            }
        }
    }
}

// The real-signal bridge: the handler only writes the signal number to a
// pipe; a thread reads it and raises the emulated stop signal, which wakes
// the waiting threads where their handlers may do anything.
void onRealSignal(int sig) {
    int saved = errno;
    if (sig == SIGTERM || sig == SIGINT || sig == SIGCHLD) {
        ssize_t ignored = write(state().bridgePipe[1], &sig, sizeof sig);
        (void)ignored;
    }
    errno = saved;
}

// The stop of a program that is still starting (see ntSetStopWhileStarting).
std::atomic<void (*)(int)> stopWhileStarting{nullptr};

void bridgeLoop(int readFd) {
    for (;;) {
        int sig = 0;
        ssize_t n = read(readFd, &sig, sizeof sig);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof sig))
            return;
        if (sig == SIGTERM || sig == SIGINT) {
            if (void (*fn)(int) = stopWhileStarting.load())
                fn(sig);
        }
        int emulated = sig == SIGCHLD ? static_cast<int>(NT_SIGNAL_CHILD) : NT_SIGNAL_STOP;
        if (ntSendSignal(emulated) == 0)
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed: %M", "bridgeLoop", "ntSendSignal", emulated);
    }
}

// Makes the real signal raise its emulated one through the bridge.
void bridgeRealSignal(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onRealSignal;
    sa.sa_flags = SA_RESTART | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// Starts the bridge's pipe and thread once.  0 or -1.
int startBridgeThread() {
    SigState& s = state();
    if (s.bridgePipe[0] >= 0)
        return 0;
    if (pipe2(s.bridgePipe, O_CLOEXEC) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "ntSignal", "pipe2");
        return -1;
    }
    // A burst of signals must never block the handler.
    fcntl(s.bridgePipe[1], F_SETFL, fcntl(s.bridgePipe[1], F_GETFL) | O_NONBLOCK);
    try {
        std::thread(bridgeLoop, s.bridgePipe[0]).detach();
    } catch (const std::exception& e) {
        nq_logmsg(LOG_ERR, "%s: cannot start the signal thread: %s", "ntSignal", e.what());
        close(s.bridgePipe[0]);
        close(s.bridgePipe[1]);
        s.bridgePipe[0] = s.bridgePipe[1] = -1;
        return -1;
    }
    return 0;
}

int startBridge() {
    SigState& s = state();
    if (s.bridgeStarted)
        return 0;
    if (startBridgeThread() != 0)
        return -1;
    // A handler, not SIG_IGN, for SIGHUP too: programs the daemon starts
    // get the default action back on exec.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        bridgeRealSignal(sig);
    s.bridgeStarted = true;
    return 0;
}

// The end of a child process raises the emulated child-ended signal.
int startChildBridge() {
    if (startBridgeThread() != 0)
        return -1;
    bridgeRealSignal(SIGCHLD);
    return 0;
}

// Adds the handle to the first given set; the set it went to (or would
// have gone to), or null when none is given.
sockSet* firstSet(sockSet* r, sockSet* w, sockSet* e) {
    return r ? r : (w ? w : e);
}
}  // namespace

int ntSignal(int signo, ntSigHandler handler) {
    SigState& s = state();
    int n = s.count.load();
    if (n >= NT_SIG_HANDLERS) {
        nqerrno = NQE_SIG_TABLE_FULL;
        return 0;
    }
    if (!s.on.load()) {
        if (makePair(&s.process, "ntSignal") != 0) {
            nqerrno = NQE_SIG_PAIR;
            return 0;
        }
        s.on = true;
    }
    if (signo == NT_SIGNAL_STOP)
        startBridge();
    else if (signo == NT_SIGNAL_CHILD)
        startChildBridge();
    s.table[n] = HandlerEntry{signo, handler};
    s.count = n + 1;
    return 1;
}

void ntSetStopWhileStarting(void (*fn)(int signo)) {
    stopWhileStarting = fn;
}

int ntSendSignal(int signo) {
    if (signo < -9999 || signo > 99999) {
        nqerrno = NQE_BAD_ARGS;
        return 0;
    }
    char record[kRecordSize + 1] = {};
    snprintf(record, sizeof record, "%d", signo);
    SigState& s = state();
    thrOnce_(&s.tableOnce, sigTableInit);
    thrMutexLock_(&s.lock);
    int ok = 1;
    if (!s.threads.empty())
        cleanupLocked(s);
    if (!s.threads.empty()) {
        for (auto& entry : s.threads)
            if (sendRecord(entry.second->writeEnd, record) != 0)
                ok = 0;
    } else if (sendRecord(s.process.writeEnd, record) != 0) {
        ok = 0;
    }
    thrMutexUnlock_(&s.lock);
    return ok;
}

void ntSelectHTabCleanup() {
    SigState& s = state();
    thrOnce_(&s.tableOnce, sigTableInit);
    thrMutexLock_(&s.lock);
    cleanupLocked(s);
    thrMutexUnlock_(&s.lock);
}

namespace {
// The calling thread's pair, found once per thread: the wait asks for it
// on every pass.  A reset for tests moves the generation on and so drops
// the kept one.
thread_local ntSigSocks* mine = nullptr;
thread_local unsigned mineGeneration = 0;
// The kept pair's read end, beside the pointer: the wait needs only that,
// and reading it here spares the wait the pair's own heap page, which a
// kernel that empties the TLB at every system call has it miss again on
// every pass.
thread_local int mineReadEnd = -1;

ntSigSocks* findThreadSigSocks();
}  // namespace

ntSigSocks* getThreadSigSocks() {
    if (mine != nullptr && mineGeneration == state().generation.load())
        return mine;
    return findThreadSigSocks();
}

namespace {
// getThreadSigSocks past its kept answer.
ntSigSocks* findThreadSigSocks() {
    SigState& s = state();
    unsigned generation = s.generation.load();
    thrOnce_(&s.tableOnce, sigTableInit);
    pid_t tid = gettid();
    thrMutexLock_(&s.lock);
    ntSigSocks* result = nullptr;
    auto it = s.threads.find(tid);
    if (it != s.threads.end()) {
        result = it->second.get();
    } else {
        std::unique_ptr<ntSigSocks> pair;
        try {
            pair = std::make_unique<ntSigSocks>(ntSigSocks{-1, -1});
        } catch (const std::bad_alloc&) {
        }
        if (pair == nullptr) {
            nqerrno = NQE_NO_MEMORY;
        } else if (makePair(pair.get(), "getThreadSigSocks") != 0) {
            nqerrno = NQE_SIG_PAIR;
        } else {
            result = pair.get();
            s.threads.emplace(tid, std::move(pair));
            tPairOwner.tid = tid;
        }
    }
    thrMutexUnlock_(&s.lock);
    mine = result;
    mineReadEnd = result != nullptr ? result->readEnd : -1;
    mineGeneration = generation;
    return result;
}
}  // namespace

int selectWithSignals_(int width, sockSet* readSet, sockSet* writeSet, sockSet* exceptSet,
                       const struct timeval* timeout) {
    return selectWithSignalsKept_(nullptr, width, readSet, writeSet, exceptSet, timeout);
}

namespace {
// The key of the sets handed to the wait, which add the signal socket to
// the caller's: a key of its own for each pair of the caller's key and the
// socket, so that a caller's key never stands for sets with another
// socket in them.
uint64_t keyWithSignals(uint64_t callerKey, int readEnd) {
    thread_local uint64_t lastCallerKey = 0;
    thread_local int lastEnd = -1;
    thread_local uint64_t key = 0;
    if (callerKey == 0)
        return 0;
    if (callerKey != lastCallerKey || readEnd != lastEnd) {
        lastCallerKey = callerKey;
        lastEnd = readEnd;
        key = sockSetsKey();
    }
    return key;
}
}  // namespace

int selectWithSignalsKept_(sockWait* wait, int width, sockSet* readSet, sockSet* writeSet,
                           sockSet* exceptSet, const struct timeval* timeout, uint64_t setsKey) {
    SigState& s = state();
    bool on = s.on.load();
    int readEnd = -1;
    if (on) {
        if (mine != nullptr && mineGeneration == s.generation.load()) {
            readEnd = mineReadEnd;
        } else {
            ntSigSocks* pair = findThreadSigSocks();
            if (pair == nullptr) {
                nqerrno = NQE_SIG_NO_SOCKET;
                return -1;
            }
            readEnd = pair->readEnd;
        }
        sockSet* first = firstSet(readSet, writeSet, exceptSet);
        if (first == nullptr) {
            errno = 0;
            nqerrno = NQE_SIG_NO_SOCKET;
            return -1;
        }
        sockSetAdd(first, readEnd);  // skipped when present or full
    }
    int n = pfSelectKept(wait, width, readSet, writeSet, exceptSet, timeout,
                         keyWithSignals(setsKey, readEnd));
    if (n < 0) {
        nqerrno = NQE_SIG_SELECT;
        return -1;
    }
    if (n == 0 || !on)
        return n;
    if (!sockSetHas(readSet, readEnd) && !sockSetHas(writeSet, readEnd) &&
        !sockSetHas(exceptSet, readEnd))
        return n;

    int endErr = 0;
    if (drainRecords(readEnd, &endErr) != 0)
        return -1;
    if (endErr != EAGAIN && endErr != EWOULDBLOCK) {
        errno = endErr;
        nqerrno = NQE_SIG_READ;
        return -1;
    }
    sockSetRemove(firstSet(readSet, writeSet, exceptSet), readEnd);
    nqerrno = NQE_SIG_INTERRUPTED;
    errno = EINTR;
    return n - 1;
}

int ntRunSignalHandlers(int* status) {
    int endErr = 0;
    int dummy;
    if (status == nullptr)
        status = &dummy;
    if (drainRecords(state().process.readEnd, &endErr) != 0) {
        *status = -1;
        return 0;
    }
    *status = endErr;
    if (endErr != EAGAIN && endErr != EWOULDBLOCK) {
        nqerrno = NQE_SIG_READ;
        return -1;
    }
    return 1;
}

void ntCloseSigSocks() {
    closePair(&state().process);
}

int ntSigThreadCount_() {
    SigState& s = state();
    thrOnce_(&s.tableOnce, sigTableInit);
    thrMutexLock_(&s.lock);
    int n = static_cast<int>(s.threads.size());
    thrMutexUnlock_(&s.lock);
    return n;
}

void resetSignals_() {
    SigState& s = state();
    thrOnce_(&s.tableOnce, sigTableInit);
    thrMutexLock_(&s.lock);
    for (auto& entry : s.threads)
        closePair(entry.second.get());
    s.threads.clear();
    s.count = 0;
    for (HandlerEntry& e : s.table)
        e = HandlerEntry{};
    closePair(&s.process);
    s.on = false;
    s.generation++;
    thrMutexUnlock_(&s.lock);
    // Without a child-ended handler the end of a child is no one's signal:
    // a test's forked child (a death test's) must not wake a later test's
    // wait.  The next handler for it sets the bridge again.
    struct sigaction child;
    if (sigaction(SIGCHLD, nullptr, &child) == 0 && child.sa_handler == onRealSignal)
        signal(SIGCHLD, SIG_DFL);
}
