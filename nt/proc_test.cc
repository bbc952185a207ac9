// Process start and the child table, with real child processes.
#include "nt/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nt/jobcntl.h"
#include "nt/ntselect.h"
#include "nt/testhooks.h"
#include "nt/token.h"
#include "platform/process.h"
#include "tests/support/testutil.h"

extern char** environ;

namespace {

// Every test leaves the child table empty and the handler unset.
class ProcTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(initProcTable_(nullptr), 0); }
    void TearDown() override {
        procSignal_(PROC_SIG_CHILD, nullptr);
        EXPECT_EQ(procTableCount_(), 0);
        EXPECT_EQ(resetJobCntl_(), 0);
    }
};

// A shell running the script with the further arguments.
struct ShellArgs {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit ShellArgs(const std::string& script, std::vector<std::string> more = {}) {
        words = {"/bin/sh", "-c", script, "sh"};
        words.insert(words.end(), more.begin(), more.end());
        for (std::string& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
    }
    char** get() { return argv.data(); }
};

// Standard output (and error) of a child into a file of the test.
struct OutFile {
    std::string path;
    int fd;
    int flags[1] = {PROC_STDOUT | PROC_STDERR};
    procStdHandles std;
    explicit OutFile(const std::string& p) : path(p) {
        fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        memset(&std, 0, sizeof std);
        std.count = 1;
        std.flags = flags;
        std.handles = &fd;
        std.niceValue = -1;
    }
    ~OutFile() { close(fd); }
};

pid_t startOk(ShellArgs& args, int options = 0, procStdHandles* std = nullptr, char** env = nullptr,
              childProc* out = nullptr) {
    childProc child;
    EXPECT_EQ(procStart_(args.get(), env, options, std, &child), 0);
    if (out != nullptr)
        *out = child;
    return static_cast<pid_t>(child.pid);
}

int collect(pid_t pid) {
    int status = -1;
    EXPECT_EQ(procWaitChld_(pid, &status, nullptr, 0), pid);
    return status;
}

// Our own zombies: processes whose parent we are and that have ended.
int ownZombies() {
    int count = 0;
    DIR* d = opendir("/proc");
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string stat = testutil::readFile(std::string("/proc/") + e->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
            ppid == getpid())
            count++;
    }
    closedir(d);
    return count;
}

TEST_F(ProcTest, ArgumentsWithBlanksAndTheEnvironmentReachTheProgram) {
    testutil::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> env;  // empty: a null vector
        bool emptyVector;
        const char* expect;
    } cases[] = {
        {"given environment", {"ROQ_T=given", "PATH=/usr/bin:/bin"}, false, "[a b] [c] given\n"},
        {"null vector: the caller's", {}, false, "[a b] [c] caller\n"},
        {"empty vector: the caller's", {}, true, "[a b] [c] caller\n"},
    };
    testutil::EnvVar caller("ROQ_T", "caller");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutFile out(dir.file("out"));
        ShellArgs args("for a in \"$@\"; do printf '[%s] ' \"$a\"; done; echo \"$ROQ_T\"",
                       {"a b", "c"});
        std::vector<std::string> envText = c.env;
        std::vector<char*> env;
        for (std::string& e : envText)
            env.push_back(&e[0]);
        env.push_back(nullptr);
        char** envp = (!c.env.empty() || c.emptyVector) ? env.data() : nullptr;
        pid_t pid = startOk(args, 0, &out.std, envp);
        EXPECT_EQ(WEXITSTATUS(collect(pid)), 0);
        EXPECT_EQ(testutil::readFile(out.path), c.expect);
    }
}

TEST_F(ProcTest, RedirectionTakesTheFirstEntryForEachStream) {
    testutil::TempDir dir;
    int first = open(dir.file("first").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int second = open(dir.file("second").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], "typed\n", 6), 6);
    close(in[1]);
    int flags[3] = {PROC_STDOUT, PROC_STDOUT | PROC_STDERR, PROC_STDIN};
    int handles[3] = {first, second, in[0]};
    procStdHandles std = {};
    std.count = 3;
    std.flags = flags;
    std.handles = handles;
    std.niceValue = -1;
    ShellArgs args("read x; echo \"out $x\"; echo err >&2");
    EXPECT_EQ(WEXITSTATUS(collect(startOk(args, 0, &std))), 0);
    close(first);
    close(second);
    close(in[0]);
    EXPECT_EQ(testutil::readFile(dir.file("first")), "out typed\n");
    EXPECT_EQ(testutil::readFile(dir.file("second")), "err\n");
}

TEST_F(ProcTest, PriorityFollowsTheStartParameters) {
    testutil::TempDir dir;
    int own = getpriority(PRIO_PROCESS, 0);
    struct Case {
        const char* name;
        int niceValue;
        bool withStd;
        int options;
        int expect;
    } cases[] = {
        {"zero-filled block: idle", 0, true, 0, 19},
        {"niceValue -1: normal", -1, true, 0, 0},
        {"no block: the caller's", 0, false, 0, own},
        {"caller's priority option", 0, true, PROC_CALLER_PRIORITY, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutFile out(dir.file("nice"));
        out.std.niceValue = c.niceValue;
        // Field 19 of the shell's own stat line is its nice value.
        ShellArgs args("cut -d' ' -f19 /proc/$$/stat");
        int outFd = out.fd;
        if (!c.withStd) {
            // Without a block the child keeps our descriptors: hand it the
            // file through a descriptor it inherits.
            // The shell's ">&N" takes one digit only, and earlier tests may
            // leave descriptors open (a loaded plug-in keeps its own), so
            // the file is named by its descriptor instead.
            int inherited = dup(outFd);
            std::string script =
                "cut -d' ' -f19 /proc/$$/stat >>/dev/fd/" + std::to_string(inherited);
            ShellArgs plain(script);
            EXPECT_EQ(WEXITSTATUS(collect(startOk(plain, c.options, nullptr))), 0);
            close(inherited);
        } else {
            EXPECT_EQ(WEXITSTATUS(collect(startOk(args, c.options, &out.std))), 0);
        }
        EXPECT_EQ(testutil::readFile(out.path), std::to_string(c.expect) + "\n");
    }
}

TEST_F(ProcTest, GroupsSessionsAndClosedDescriptors) {
    testutil::TempDir dir;
    int keep = open("/dev/null", O_RDONLY);  // inheritable
    struct Case {
        const char* name;
        int options;
        const char* expect;  // own group, own session, descriptor open
    } cases[] = {
        {"plain", 0, "no no yes\n"},
        {"new group", PROC_NEW_GROUP, "yes no yes\n"},
        {"new console: own session", PROC_NEW_CONSOLE, "yes yes yes\n"},
        {"detached: own session", PROC_DETACHED, "yes yes yes\n"},
        {"no inheritance", PROC_NO_INHERIT, "no no no\n"},
    };
    // The descriptor first: the command substitution opens a pipe.
    std::string script = "[ -e /proc/$$/fd/" + std::to_string(keep) +
                         " ] && f=yes || f=no; set -- $(cut -d')' -f2 /proc/$$/stat); "
                         "[ \"$3\" = $$ ] && g=yes || g=no; [ \"$4\" = $$ ] && s=yes || s=no; "
                         "echo $g $s $f > " +
                         dir.file("out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellArgs args(script);
        EXPECT_EQ(WEXITSTATUS(collect(startOk(args, c.options))), 0);
        EXPECT_EQ(testutil::readFile(dir.file("out")), c.expect);
    }
    close(keep);
}

// A start under a user's account runs as that user, with that account's
// HOME, USER, LOGNAME and SHELL and a default PATH (none of the caller's),
// and inherits no descriptor beyond 0-2.
TEST_F(ProcTest, StartsUnderTheCurrentUsersToken) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string home = nobody->pw_dir,
                      shell = *nobody->pw_shell ? nobody->pw_shell : "/bin/sh";
    testutil::TempDir dir;
    OutFile out(dir.file("id"));
    char root[] = "/";
    out.std.workDir = root;
    ntUserToken token;
    token.user = "nobody";
    token.uid = nobody->pw_uid;
    token.gid = nobody->pw_gid;
    token.groups = {nobody->pw_gid};
    testutil::EnvVar callerHome("HOME", "/caller/home"), callerUser("USER", "caller"),
        callerPath("PATH", "/caller/bin:/usr/bin:/bin");
    const int keep = open("/dev/null", O_RDONLY);  // inheritable
    ASSERT_GE(keep, 3);
    hCurrentUserToken_ = &token;
    // The descriptor first: the command substitutions open pipes.
    ShellArgs args("[ -e /proc/$$/fd/" + std::to_string(keep) +
                   " ] && f=open || f=closed; echo $(id -u) $(id -g) $(id -G) $(pwd) $f; "
                   "echo \"$HOME|$USER|$LOGNAME|$SHELL|$PATH\"");
    pid_t pid = startOk(args, 0, &out.std, environ);
    hCurrentUserToken_ = nullptr;
    close(keep);
    EXPECT_EQ(WEXITSTATUS(collect(pid)), 0);
    std::string g = std::to_string(nobody->pw_gid);
    EXPECT_EQ(testutil::readFile(out.path), std::to_string(nobody->pw_uid) + " " + g + " " + g +
                                                " / closed\n" + home + "|nobody|nobody|" + shell +
                                                "|/usr/local/bin:/usr/bin:/bin\n");
}

// A program the daemon started does not outlive the thread that started it
// (the daemon's main thread: the daemon itself, also after kill -9).
TEST_F(ProcTest, ChildEndsWithItsStarter) {
    ShellArgs args("sleep 60");
    pid_t pid = -1;
    std::thread starter([&] { pid = startOk(args); });
    starter.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(procWaitChld_(pid, &status, nullptr, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(exceptionToSignal(status), SIGKILL);
}

TEST_F(ProcTest, ExitStatusesKilledChildrenAndUsage) {
    ShellArgs three("exit 3"), killed("kill -9 $$");
    pid_t a = startOk(three), b = startOk(killed);
    int status = 0;
    procRusage usage;
    EXPECT_EQ(procWaitChld_(a, &status, &usage, 0), a);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(status, wStatusFromCode(3));
    EXPECT_EQ(wStatusLow(status), 0);
    EXPECT_EQ(exceptionToSignal(status), status);
    EXPECT_GE(usage.ru_utime, 0);
    EXPECT_GT(usage.ru_maxrss, 0);
    EXPECT_EQ(usage.ru_ixrss, -1);  // not measured on this platform
    EXPECT_EQ(usage.ru_unused3, -1);
    EXPECT_EQ(procWaitChld_(b, &status, nullptr, 0), b);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(exceptionToSignal(status), SIGKILL);
    EXPECT_EQ(ownZombies(), 0);
}

TEST_F(ProcTest, StartFailuresAndRefusedOptions) {
    childProc child;
    char missing[] = "/nonexistent/roq-program";
    char* argv[] = {missing, nullptr};
    errno = 0;
    EXPECT_EQ(procStart_(argv, nullptr, 0, nullptr, &child), 75);
    EXPECT_EQ(errno, ENOENT);
    char* none[] = {nullptr};
    EXPECT_EQ(procStart_(none, nullptr, 0, nullptr, &child), 83);
    EXPECT_EQ(procStart_(nullptr, nullptr, 0, nullptr, &child), 83);
    ShellArgs ok("exit 0");
    EXPECT_EQ(procStart_(ok.get(), nullptr, 0, nullptr, nullptr), 83);
    EXPECT_EQ(procStart_(ok.get(), nullptr, PROC_DEBUG, nullptr, &child), 83);
    // A working directory the program cannot enter.
    procStdHandles std = {};
    std.niceValue = -1;
    char nowhere[] = "/nonexistent-dir";
    std.workDir = nowhere;
    EXPECT_EQ(procStart_(ok.get(), nullptr, 0, &std, &child), 75);
    // A redirection to a descriptor that is not open.
    int flags[1] = {PROC_STDOUT};
    int handles[1] = {987};
    procStdHandles bad = {};
    bad.count = 1;
    bad.flags = flags;
    bad.handles = handles;
    EXPECT_EQ(procStart_(ok.get(), nullptr, 0, &bad, &child), 86);
    EXPECT_EQ(ownZombies(), 0);
}

TEST_F(ProcTest, UnmanagedChildrenAreNotInTheTableAndLeaveNoZombie) {
    testutil::TempDir dir;
    ShellArgs args("echo $$ > " + dir.file("pid"));
    childProc child;
    ASSERT_EQ(procStart_(args.get(), nullptr, PROC_UNMANAGED, nullptr, &child), 0);
    int status = 0;
    EXPECT_EQ(procWaitChld_(static_cast<pid_t>(child.pid), &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NO_CHILD);
    // The program itself ran with the reported id.
    // Not our child: watched through a pidfd (gone already: it has ended).
    int pidfd = pfPidfdOpen(static_cast<pid_t>(child.pid));
    if (pidfd >= 0) {
        EXPECT_EQ(WaitForMultipleObjects_(1, &pidfd, NT_INFINITE), NT_WAIT_OBJECT_0);
        close(pidfd);
    }
    EXPECT_EQ(testutil::readFile(dir.file("pid")), std::to_string(child.pid) + "\n");
    EXPECT_EQ(ownZombies(), 0);
}

TEST_F(ProcTest, WaitForAnyChild) {
    int status = 0;
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_NO_CHILD);
    ShellArgs waits("read x");
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int flags[1] = {PROC_STDIN};
    procStdHandles std = {};
    std.count = 1;
    std.flags = flags;
    std.handles = &in[0];
    std.niceValue = -1;
    pid_t running = startOk(waits, 0, &std);
    close(in[0]);
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_RUNNING);
    EXPECT_EQ(procWaitChld_(running, &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_RUNNING);
    close(in[1]);
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, 0), running);
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, 0), -1);
    EXPECT_EQ(status, PROC_WAIT_NO_CHILD);
}

std::atomic<int> gHandlerCalls{0};
void countCalls(int signo) {
    if (signo == PROC_SIG_CHILD)
        gHandlerCalls++;
}

// Waits until the child has ended, without collecting it.
void waitEnded(pid_t pid) {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

TEST_F(ProcTest, AHandlerRegisteredAfterAChildEndedIsCalledAtOnce) {
    ShellArgs args("exit 0");
    pid_t pid = startOk(args);
    waitEnded(pid);
    gHandlerCalls = 0;
    EXPECT_EQ(procSignal_(PROC_SIG_CHILD, countCalls), nullptr);
    EXPECT_GE(gHandlerCalls.load(), 1);
    EXPECT_EQ(procSignal_(PROC_SIG_CHILD, nullptr), countCalls);
    EXPECT_EQ(WEXITSTATUS(collect(pid)), 0);
}

TEST_F(ProcTest, IgnoringReleasesEndedChildren) {
    ShellArgs args("exit 1");
    pid_t a = startOk(args), b = startOk(args);
    waitEnded(a);
    waitEnded(b);
    procSignal_(PROC_SIG_CHILD, countCalls);
    EXPECT_EQ(procSignal_(PROC_SIG_CHILD, PROC_SIG_IGN), countCalls);
    EXPECT_EQ(procTableCount_(), 0);
    int status = 0;
    EXPECT_EQ(procWaitChld_(a, &status, nullptr, 0), -1);
    EXPECT_EQ(status, PROC_WAIT_NO_CHILD);
    // With the handler ignoring, a wait for any child lasts until the last
    // one ended and reports none.
    pid_t c = startOk(args);
    EXPECT_EQ(procWaitChld_(0, &status, nullptr, 0), -1);
    EXPECT_EQ(status, PROC_WAIT_NO_CHILD);
    (void)c;
    EXPECT_EQ(procSignal_(PROC_SIG_CHILD, nullptr), PROC_SIG_IGN);
    EXPECT_EQ(ownZombies(), 0);
}

TEST_F(ProcTest, JobStartsAreCollectedByJobId) {
    ShellArgs args("exit 5");
    childProc job;
    ASSERT_EQ(procStart_(args.get(), nullptr, PROC_JOB, nullptr, &job), 0);
    EXPECT_EQ(job.jobId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(job.flags & PROC_IS_JOB, PROC_IS_JOB);
    childProc second;
    EXPECT_EQ(procStart_(args.get(), nullptr, PROC_JOB, nullptr, &second), 3);
    int status = 0;
    EXPECT_EQ(procWaitChld_(static_cast<pid_t>(job.jobId), &status, nullptr, PROC_WJOB), 0);
    EXPECT_EQ(status, wStatusFromCode(5));
    EXPECT_STREQ(getenv("NQX_ID_UPG"), std::to_string(getpid()).c_str());
}

TEST_F(ProcTest, AdoptedProcessesAreWatchedWithoutAStatus) {
    // A grandchild is not ours to collect.
    ShellArgs args("exec sleep 1000");
    childProc child;
    ASSERT_EQ(procStart_(args.get(), nullptr, PROC_UNMANAGED, nullptr, &child), 0);
    ASSERT_EQ(procAdopt_(static_cast<pid_t>(child.pid)), 0);
    int status = 0;
    EXPECT_EQ(procWaitChld_(static_cast<pid_t>(child.pid), &status, nullptr, PROC_WNOHANG), -1);
    EXPECT_EQ(status, PROC_WAIT_RUNNING);
    kill(static_cast<pid_t>(child.pid), SIGKILL);
    EXPECT_EQ(procWaitChld_(static_cast<pid_t>(child.pid), &status, nullptr, 0), -1);
    EXPECT_EQ(status, PROC_WAIT_SYSCALL);
}

// 65 and 130 children: the wait covers them all, and index 64 (the first
// past the old limit of one wait) is reported as itself.
TEST_F(ProcTest, WaitsCoverMoreThanSixtyFourChildren) {
    for (int count : {65, 130}) {
        SCOPED_TRACE(count);
        std::vector<childProc> kids(count);
        std::vector<int> fds(count);
        for (int i = 0; i < count; i++) {
            ShellArgs args("exec sleep 1000");
            ASSERT_EQ(procStart_(args.get(), nullptr, 0, nullptr, &kids[i]), 0);
            fds[i] = kids[i].hProcess;
        }
        EXPECT_EQ(WaitForMultipleObjects_(count, fds.data(), 10), NT_WAIT_TIMEOUT);
        kill(static_cast<pid_t>(kids[64].pid), SIGKILL);
        EXPECT_EQ(WaitForMultipleObjects_(count, fds.data(), NT_INFINITE), NT_WAIT_OBJECT_0 + 64);
        for (childProc& k : kids)
            kill(static_cast<pid_t>(k.pid), SIGKILL);
        for (childProc& k : kids) {
            int status = 0;
            EXPECT_EQ(procWaitChld_(static_cast<pid_t>(k.pid), &status, nullptr, 0),
                      static_cast<pid_t>(k.pid));
            EXPECT_EQ(exceptionToSignal(status), SIGKILL);
        }
    }
    EXPECT_EQ(ownZombies(), 0);
}

TEST_F(ProcTest, ExitInfoOfAHandle) {
    ShellArgs args("exit 2");
    childProc child;
    ASSERT_EQ(procStart_(args.get(), nullptr, 0, nullptr, &child), 0);
    int fd = child.hProcess;
    EXPECT_EQ(WaitForMultipleObjects_(1, &fd, NT_INFINITE), NT_WAIT_OBJECT_0);
    int status = 0;
    procRusage usage;
    EXPECT_EQ(getExitProcInfo(fd, &status, &usage), 0);
    EXPECT_EQ(status, wStatusFromCode(2));
    EXPECT_GE(usage.ru_stime, 0);
    EXPECT_EQ(getExitProcInfo(-5, &status, nullptr), -1);
    EXPECT_EQ(status, PROC_WAIT_SYSCALL);
    EXPECT_EQ(collect(static_cast<pid_t>(child.pid)), wStatusFromCode(2));
}

TEST(WaitMany, DescriptorsAndFailures) {
    int bad = 999;
    EXPECT_EQ(WaitForMultipleObjects_(1, &bad, 0), NT_WAIT_FAILED);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(WaitForMultipleObjects_(0, &bad, 0), NT_WAIT_FAILED);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int fds[2] = {p[0], p[0]};
    EXPECT_EQ(WaitForMultipleObjects_(2, fds, 0), NT_WAIT_TIMEOUT);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(WaitForMultipleObjects_(2, fds, NT_INFINITE), NT_WAIT_OBJECT_0);
    close(p[0]);
    close(p[1]);
}

// A signal that comes more often than the time-out must not restart it: the
// wait ends once its own time has passed.  Run in a child process (the
// interval timer and the handler are the process's); the parent ends the
// child should the wait not return within a generous bound.
TEST(WaitMany, InterruptedWaitKeepsItsDeadline) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static volatile sig_atomic_t ticks = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) { ticks = ticks + 1; };
        sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: every tick interrupts
        struct itimerval every = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        int p[2];
        if (pipe(p) != 0)
            _exit(3);
        const uint32_t rc = WaitForMultipleObjects_(1, &p[0], 300);
        _exit(rc == NT_WAIT_TIMEOUT ? (ticks >= 3 ? 0 : 4) : 5);
    }
    int status = 0;
    if (!testutil::waitChild(pid, &status, std::chrono::seconds(30)))
        FAIL() << "the interrupted wait did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: not interrupted; 5: not a time-out";
}

}  // namespace
