// Threads, priorities, handles and the small process helpers.
#include "nt/thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "msg/signals.h"
#include "nt/ntselect.h"
#include "nt/proc.h"
#include "nt/testhooks.h"
#include "util/errors.h"

namespace {

intptr_t doubled(intptr_t arg) {
    return arg * 2;
}

intptr_t ownNice(intptr_t) {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(Threads, StartAndWait) {
    ntThreadHandle h = beginThread_(doubled, 0, 21);
    ASSERT_NE(h, -1);
    intptr_t code = 0;
    EXPECT_EQ(waitThread_(h, &code), h);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(waitThread_(-1, &code), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
}

TEST(Threads, StartWithPriority) {
    if (getuid() != 0)
        GTEST_SKIP() << "raising a thread's priority needs root";
    threadAttr attr = {2, 65536};
    threadRef ref = {-1, 99};
    ASSERT_EQ(startThreadPrio_(ownNice, 0, nullptr, &attr, &ref), 0);
    EXPECT_EQ(ref.id, 0u);
    intptr_t nice = 0;
    EXPECT_EQ(waitThread_(ref.handle, &nice), ref.handle);
    EXPECT_EQ(nice, -10);
    EXPECT_EQ(startThreadPrio_(nullptr, 0, nullptr, &attr, &ref), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    ASSERT_EQ(startThreadPrio_(doubled, 4, nullptr, nullptr, &ref), 0);
    EXPECT_EQ(waitThread_(ref.handle, &nice), ref.handle);
    EXPECT_EQ(nice, 8);
}

unsigned storeTid(void* out) {
    *static_cast<std::atomic<int>*>(out) = static_cast<int>(gettid());
    return 7;
}

TEST(Threads, StartWithAPointerRoutine) {
    std::atomic<int> tid{0};
    unsigned id = 0;
    ntThreadHandle h = beginThreadEx_(nullptr, 0, storeTid, &tid, 0, &id);
    ASSERT_NE(h, -1);
    ASSERT_NE(h, 0);
    intptr_t code = -1;
    EXPECT_EQ(waitThread_(h, &code), h);
    EXPECT_EQ(code, 0) << "the thread ends with 0, not the routine's value";
    EXPECT_EQ(static_cast<int>(id), tid.load());
    EXPECT_EQ(beginThreadEx_(nullptr, 0, nullptr, nullptr, 0, &id), 0);
}

// A thread that waits until it is told to end.
struct Parked {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    static intptr_t run(intptr_t p) {
        Parked* self = reinterpret_cast<Parked*>(p);
        std::unique_lock<std::mutex> g(self->m);
        self->cv.wait(g, [self] { return self->go; });
        return 0;
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        go = true;
        cv.notify_all();
    }
};

TEST(Threads, PrioritiesThroughTheHandle) {
    if (getuid() != 0)
        GTEST_SKIP() << "raising a thread's priority needs root";
    Parked parked;
    ntThreadHandle h = beginThread_(Parked::run, 0, reinterpret_cast<intptr_t>(&parked));
    ASSERT_NE(h, -1);
    struct Case {
        int set;
        int nice;  // the thread's nice value afterwards
        int get;
    } cases[] = {{0, 0, 0},    {1, -5, 1},     {2, -10, 2},  {-1, 5, -1},
                 {-2, 10, -2}, {-15, 19, -15}, {15, -20, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(setThreadPriority_(h, c.set), 0);
        int got = 99;
        EXPECT_EQ(getThreadPriority_(h, &got), 0);
        EXPECT_EQ(got, c.get);
    }
    parked.release();
    waitThread_(h, nullptr);
    int got = 0;
    EXPECT_EQ(getThreadPriority_(h, &got), NQE_SYS_CALL) << "waited for: no longer known";
    EXPECT_EQ(setThreadPriority_(h, 0), NQE_SYS_CALL);
    // The calling thread is always known.
    EXPECT_EQ(getThreadPriority_(static_cast<ntThreadHandle>(pthread_self()), &got), 0);
}

TEST(Processes, PriorityClassThroughTheProcessHandle) {
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    const int classes[] = {NT_IDLE_PRIORITY_CLASS,   NT_BELOW_NORMAL_PRIORITY_CLASS,
                           NT_NORMAL_PRIORITY_CLASS, NT_ABOVE_NORMAL_PRIORITY_CLASS,
                           NT_HIGH_PRIORITY_CLASS,   NT_REALTIME_PRIORITY_CLASS};
    for (int cls : classes) {
        if (getuid() != 0 && cls != NT_IDLE_PRIORITY_CLASS)
            continue;
        SCOPED_TRACE(cls);
        EXPECT_EQ(setPriorityClass_(pidfd, cls), 0);
        int got = 0;
        EXPECT_EQ(getPriorityClass_(pidfd, &got), 0);
        EXPECT_EQ(got, cls);
    }
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), getuid() == 0 ? -20 : 19);
    int got = 0;
    EXPECT_EQ(getPriorityClass_(-1, &got), NQE_SYS_CALL);
    EXPECT_EQ(setPriorityClass_(-1, NT_NORMAL_PRIORITY_CLASS), NQE_SYS_CALL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(pidfd);
}

TEST(Processes, ModulePathAndJobRoot) {
    char self[512];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    char buf[600] = "untouched";
    EXPECT_EQ(procModulePath_(getpid(), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), std::string("CommandLine: ") + self);
    char small[16];
    EXPECT_EQ(procModulePath_(getpid(), small, sizeof small), 0);
    EXPECT_EQ(std::string(small), (std::string("CommandLine: ") + self).substr(0, 15));
    snprintf(buf, sizeof buf, "untouched");
    EXPECT_EQ(procModulePath_(999999999, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "untouched");

    // A job: a child leading its own group and its grandchild.  Both name
    // the child; the test process is outside the job.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        pid_t roots[2] = {getRootPid_(), 0};
        pid_t grand = fork();
        if (grand == 0) {
            pid_t r = getRootPid_();
            (void)!write(fds[1], &r, sizeof r);
            _exit(0);
        }
        waitpid(grand, nullptr, 0);
        (void)!write(fds[1], &roots[0], sizeof roots[0]);
        _exit(0);
    }
    close(fds[1]);
    pid_t got[2] = {0, 0};
    EXPECT_EQ(read(fds[0], &got[0], sizeof got[0]), static_cast<ssize_t>(sizeof got[0]));
    EXPECT_EQ(read(fds[0], &got[1], sizeof got[1]), static_cast<ssize_t>(sizeof got[1]));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(got[0], child) << "from the grandchild";
    EXPECT_EQ(got[1], child) << "from the first process itself";
    EXPECT_EQ(getpgid(getRootPid_()), getpgrp());
}

TEST(SmallHelpers, SharedStrings) {
    struct Case {
        const char* what;
        std::string content;  // empty: no object
        int rc;
        std::string first, second;
    };
    const std::string longText(5000, 'x');
    const Case cases[] = {
        {"no object", "", -1, "", ""},
        {"two texts", std::string("abc\0def\0tail", 12), 0, "abc", "def"},
        {"one text to the end", "only", 0, "only", ""},
        {"no terminator in the first 4096 bytes", longText, 0, std::string(4096, 'x'), ""},
        {"the second cut at 4096 bytes", std::string("a\0", 2) + std::string(5000, 'y'), 0, "a",
         std::string(4094, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetSharedStrings_();
        shm_unlink(NT_SHARED_STRINGS_NAME);
        if (!c.content.empty()) {
            int fd = shm_open(NT_SHARED_STRINGS_NAME, O_CREAT | O_EXCL | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, c.content.data(), c.content.size()),
                      static_cast<ssize_t>(c.content.size()));
            close(fd);
        }
        const char* first = nullptr;
        const char* second = nullptr;
        ASSERT_EQ(readSharedStrings_(&first, &second), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(second, c.second);
            // Kept: a changed object is not read again.
            shm_unlink(NT_SHARED_STRINGS_NAME);
            const char* again = nullptr;
            EXPECT_EQ(readSharedStrings_(&again, nullptr), 0);
            EXPECT_EQ(again, first);
        }
    }
    shm_unlink(NT_SHARED_STRINGS_NAME);
    resetSharedStrings_();
}

TEST(Handles, DuplicatesChangeInheritance) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(dupInherit_(&fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(dupNoInherit_(&fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(fd);
    int bad = -1;
    EXPECT_EQ(dupInherit_(&bad), -1);
    EXPECT_EQ(nqerrno, NQE_SYS_CALL);
}

TEST(Processes, PopenKillAndLiveness) {
    FILE* f = popenNt_("/bin/sh -c 'echo out; echo err >&2; exit 4'");
    ASSERT_NE(f, nullptr);
    char line[64];
    std::string text;
    while (fgets(line, sizeof line, f) != nullptr)
        text += line;
    EXPECT_EQ(text, "out\nerr\n");
    EXPECT_EQ(pcloseNt_(f), 4);

    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(isProcessAlive_(pid), 0);
    killSimpleProcess_(pid);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    EXPECT_EQ(isProcessAlive_(pid), -1);  // a zombie has ended
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(isProcessAlive_(pid), -1);
    EXPECT_EQ(procTableCount_(), 0);
}

TEST(SmallHelpers, ListItemsAndHome) {
    const char* start = nullptr;
    int len = 0;
    const char* next = nextListItem_("ab;cd", &start, &len);
    EXPECT_EQ(len, 2);
    EXPECT_STREQ(next, "cd");
    next = nextListItem_("ab\\;cd", &start, &len);
    EXPECT_EQ(len, 2);
    EXPECT_STREQ(next, "cd");
    EXPECT_EQ(nextListItem_("cd", &start, &len), nullptr);
    EXPECT_EQ(len, 2);
    const char* home = getenv("HOME");
    std::string saved = home ? home : "";
    unsetenv("HOME");
    EXPECT_EQ(getHomePath_(), nullptr);
    setenv("HOME", "/home/x", 1);
    EXPECT_STREQ(getHomePath_(), "/home/x");
    if (home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(SmallHelpers, Libraries) {
    EXPECT_EQ(loadLib_("/nonexistent/libroq-none.so"), nullptr);
    void* self = loadLib_("libc.so.6");
    ASSERT_NE(self, nullptr);
    EXPECT_NE(getLibProc_(self, "strlen"), nullptr);
    EXPECT_EQ(getLibProc_(self, "roq_no_such_symbol"), nullptr);
    freeLib_(self);
}

// The select that also watches one descriptor.
TEST(NtSelect, WatchedPipeAndSockets) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    ASSERT_EQ(write(s[1], "x", 1), 1);
    sockSet handles, reads;
    struct timeval zero = {0, 0};

    // No data on the pipe: the socket alone, the pipe leaves the set.
    sockSetZero(&handles);
    sockSetAdd(&handles, p[0]);
    sockSetZero(&reads);
    sockSetAdd(&reads, s[0]);
    EXPECT_EQ(NTSelect(0, &handles, &reads, nullptr, nullptr, &zero), 1);
    EXPECT_EQ(handles.count, 0u);
    EXPECT_EQ(reads.count, 1u);

    // Data on the pipe: one more, the pipe stays, not in the caller's set.
    ASSERT_EQ(write(p[1], "y", 1), 1);
    sockSetZero(&handles);
    sockSetAdd(&handles, p[0]);
    sockSetZero(&reads);
    sockSetAdd(&reads, s[0]);
    EXPECT_EQ(NTSelect(0, &handles, &reads, nullptr, nullptr, &zero), 2);
    EXPECT_EQ(handles.count, 1u);
    EXPECT_EQ(sockSetHas(&reads, p[0]), 0);

    // An empty handle set: the socket select alone.
    sockSetZero(&handles);
    sockSetZero(&reads);
    sockSetAdd(&reads, s[0]);
    EXPECT_EQ(NTSelect(0, &handles, &reads, nullptr, nullptr, &zero), 1);
    for (int fd : {p[0], p[1], s[0], s[1]})
        close(fd);
}

}  // namespace
