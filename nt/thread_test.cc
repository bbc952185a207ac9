// Threads, priorities, handles and the small process helpers.
#include "nt/thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "nt/ntselect.h"
#include "nt/proc.h"
#include "nt/signals.h"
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
