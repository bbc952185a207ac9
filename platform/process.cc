#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

extern char** environ;

namespace {

// What the child (or the middle process of a detached start) tells the
// parent over the pipe.
struct childNote {
    int kind;  // kChildPid or kChildErrno
    int value;
};
constexpr int kChildPid = 1;
constexpr int kChildErrno = 2;

// The child's calls go straight to the kernel: the child may share the
// parent's memory (vfork), so nothing may run that touches the C library's
// or the sanitizers' state, and an identity switch must change only the
// child (the C library's setresuid would signal every thread of the
// parent).
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    return syscall(n, a, b, c, d);
}

void tell(int fd, int kind, int value) {
    childNote note{kind, value};
    sys(SYS_write, fd, reinterpret_cast<long>(&note), sizeof note);
}

[[noreturn]] void childFails(int fd, int err) {
    tell(fd, kChildErrno, err);
    sys(SYS_exit_group, 127);
    _exit(127);
}

void closeFrom(int first, int last) {
    if (first > last)
        return;
    if (sys(SYS_close_range, first, static_cast<unsigned>(last), 0) == 0)
        return;
    for (long fd = first; fd <= last && fd < 65536; fd++)
        sys(SYS_close, fd);
}

// The kernel's form of a signal action.
struct kernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
};

// Everything the child needs, prepared by the parent before it forks.
struct childPlan {
    const pfSpawnSpec* how;
    const char* path;
    char* const* envp;
    int readFd;  // the parent's end of the note pipe
    int noteFd;  // the child's end
    const gid_t* groups;
    size_t groupCount;
    pid_t parent;     // the starting process
    bool dieWithUs;   // the child ends when the starting thread does
    bool onlyStdFds;  // nothing above 2 is inherited
};

// The child's side, from fork (or vfork) to execve.
[[noreturn]] void runChild(const childPlan& plan) {
    const pfSpawnSpec& how = *plan.how;
    const int noteFd = plan.noteFd;
    // Every action back to its default before the mask opens: an ignored
    // signal stays ignored across execve (a daemon started from a
    // background shell ignores SIGINT, and its programs then would too),
    // and a handler of the parent must not run in a child that shares its
    // memory.
    kernelSigaction dfl = {reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
    for (long sig = 1; sig <= 64; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
    uint64_t none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);

    if (how.newSession) {
        if (sys(SYS_setsid) < 0)
            childFails(noteFd, errno);
    } else if (how.newGroup && sys(SYS_setpgid, 0, 0) < 0) {
        childFails(noteFd, errno);
    }
    if (how.niceMode != PF_NICE_KEEP &&
        sys(SYS_setpriority, PRIO_PROCESS, 0, how.niceMode == PF_NICE_IDLE ? 19 : 0) < 0)
        childFails(noteFd, errno);

    // Copies first, so that a redirection onto a descriptor another one
    // reads from does not lose it.
    int copies[3] = {-1, -1, -1};
    for (int i = 0; i < 3; i++) {
        if (how.stdFds[i] < 0)
            continue;
        copies[i] = static_cast<int>(sys(SYS_fcntl, how.stdFds[i], F_DUPFD_CLOEXEC, 3));
        if (copies[i] < 0)
            childFails(noteFd, errno);
    }
    for (int i = 0; i < 3; i++)
        if (copies[i] >= 0 && sys(SYS_dup2, copies[i], i) < 0)
            childFails(noteFd, errno);
    if (how.closeOthers || plan.onlyStdFds) {
        closeFrom(3, noteFd - 1);
        closeFrom(noteFd + 1, 0x7fffffff);
    }

    if (how.asUser) {
        if (sys(SYS_setgroups, static_cast<long>(plan.groupCount),
                reinterpret_cast<long>(plan.groups)) < 0 ||
            sys(SYS_setresgid, how.gid, how.gid, how.gid) < 0 ||
            sys(SYS_setresuid, how.uid, how.uid, how.uid) < 0)
            childFails(noteFd, errno);
    }
    // After the switch, which clears it.  A program the daemon started is
    // of no use once the daemon is gone (kill -9 included); a starter that
    // died before this point is seen as a new parent.
    if (plan.dieWithUs) {
        if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) < 0)
            childFails(noteFd, errno);
        if (sys(SYS_getppid) != plan.parent)
            childFails(noteFd, ESRCH);
    }
    // After the switch: the directory must be one the user may enter.
    if (how.workDir != nullptr && *how.workDir != '\0' &&
        sys(SYS_chdir, reinterpret_cast<long>(how.workDir)) < 0)
        childFails(noteFd, errno);
    sys(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(how.argv),
        reinterpret_cast<long>(plan.envp));
    childFails(noteFd, errno);
}

// Forks (a plain start: vfork) and runs the child's side; the parent gets
// the first child's pid or -1.  A function of its own, so that no variable
// of the caller lives across vfork: the child runs on the caller's stack
// until execve, and the plan is read through a pointer kept in memory.
[[gnu::noinline]] pid_t startChild(const childPlan* given) {
    const childPlan* volatile plan = given;
    // A plain start shares the parent's memory until execve (copying the
    // page tables of a large process costs more than the start itself); a
    // detached start needs a real middle process that forks again.
    pid_t first = plan->how->detached ? fork() : vfork();
    if (first != 0)
        return first;
    if (!plan->how->detached)
        runChild(*plan);
    close(plan->readFd);
    pid_t second = fork();
    if (second < 0)
        childFails(plan->noteFd, errno);
    if (second == 0)
        runChild(*plan);
    tell(plan->noteFd, kChildPid, second);
    _exit(0);
}

// The environment of a start under a user's account: the given one less
// what names the caller's own account, then that user's HOME, USER,
// LOGNAME and SHELL and a default PATH.  An account without an entry keeps
// none of the caller's values for them.
std::vector<std::string> userEnvironment(char* const* base, uid_t uid) {
    static const char* const kOwn[] = {"HOME", "USER", "LOGNAME", "SHELL", "PATH"};
    std::vector<std::string> env;
    for (char* const* e = base; e != nullptr && *e != nullptr; e++) {
        const char* eq = strchr(*e, '=');
        const size_t keyLen = eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e);
        bool own = false;
        for (const char* k : kOwn)
            own = own || (strlen(k) == keyLen && strncmp(*e, k, keyLen) == 0);
        if (!own)
            env.emplace_back(*e);
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        env.push_back(std::string("HOME=") + (*pw.pw_dir ? pw.pw_dir : "/"));
        env.push_back(std::string("USER=") + pw.pw_name);
        env.push_back(std::string("LOGNAME=") + pw.pw_name);
        env.push_back(std::string("SHELL=") + (*pw.pw_shell ? pw.pw_shell : "/bin/sh"));
    }
    env.push_back(uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                           : "PATH=/usr/local/bin:/usr/bin:/bin");
    return env;
}

}  // namespace

std::string pfFindProgram(const char* name) {
    if (name == nullptr || *name == '\0')
        return std::string();
    if (strchr(name, '/') != nullptr)
        return name;
    const char* path = getenv("PATH");
    std::string dirs = (path != nullptr && *path != '\0') ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return std::string();
        start = end + 1;
    }
}

int pfSpawn(const pfSpawnSpec& how, pid_t* pid) {
    if (how.argv == nullptr || how.argv[0] == nullptr || pid == nullptr)
        return EINVAL;
    std::string path = pfFindProgram(how.argv[0]);
    if (path.empty())
        return ENOENT;
    char* const* envp = how.envp != nullptr ? how.envp : environ;
    std::vector<std::string> userEnv;
    std::vector<char*> userEnvp;
    if (how.asUser) {
        userEnv = userEnvironment(envp, how.uid);
        for (std::string& kv : userEnv)
            userEnvp.push_back(&kv[0]);
        userEnvp.push_back(nullptr);
        envp = userEnvp.data();
    }
    std::vector<gid_t> groups = how.groups;
    if (groups.empty())
        groups.push_back(how.gid);

    int notes[2];
    if (pipe2(notes, O_CLOEXEC) < 0)
        return errno;
    childPlan plan{&how,          path.c_str(),  envp,     notes[0],      notes[1],
                   groups.data(), groups.size(), getpid(), !how.detached, how.asUser};
    // Nothing is delivered to the child before its actions are reset: the
    // parent's mask, all blocked, is what the child starts with.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t first = startChild(&plan);
    const int forkErr = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (first < 0) {
        int err = forkErr;
        close(notes[0]);
        close(notes[1]);
        return err;
    }
    close(notes[1]);
    pid_t started = how.detached ? -1 : first;
    int err = 0;
    for (;;) {
        childNote note;
        ssize_t n = read(notes[0], &note, sizeof note);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof note))
            break;
        if (note.kind == kChildPid)
            started = note.value;
        else if (note.kind == kChildErrno)
            err = note.value != 0 ? note.value : EIO;
    }
    close(notes[0]);
    // The middle process of a detached start, and a child that failed
    // before execve, are collected here and now.
    if (how.detached || err != 0) {
        while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (err == 0 && started <= 0)
        err = ECHILD;
    if (err != 0)
        return err;
    *pid = started;
    return 0;
}

int pfSpawnWithOutput(const char* program, char* const* argv, char* const* envp,
                      const char* workDir, pid_t* pid, int* out) {
    if (program == nullptr || argv == nullptr || pid == nullptr || out == nullptr)
        return EINVAL;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return errno;
    posix_spawn_file_actions_t acts;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&acts);
    posix_spawnattr_init(&attr);
    int rc = posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&acts, pipeFds[1], 1);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&acts, pipeFds[1], 2);
    // Descriptors kept open across an exec (the daemon's sockets) are the
    // daemon's alone.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&acts, 3);
    if (rc == 0 && workDir != nullptr)
        rc = posix_spawn_file_actions_addchdir_np(&acts, workDir);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    if (rc == 0)
        rc = posix_spawn(&child, program, &acts, &attr, argv, envp != nullptr ? envp : environ);
    posix_spawn_file_actions_destroy(&acts);
    posix_spawnattr_destroy(&attr);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return rc;
    }
    (void)fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    *pid = child;
    *out = pipeFds[0];
    return 0;
}

int pfPidfdOpen(pid_t pid) {
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return -1;
    // Linux makes pidfds close-on-exec already.
    return static_cast<int>(fd);
}

pid_t pfPidfdPid(int pidfd) {
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fdinfo/%d", pidfd);
    std::ifstream in(name);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 4, "Pid:") == 0)
            return static_cast<pid_t>(atoi(line.c_str() + 4));
    return -1;
}

int pfWaitChild(pid_t pid, int* status, struct rusage* usage, bool noHang) {
    if (pid <= 0) {
        errno = ECHILD;
        return -1;
    }
    int st = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    pid_t got;
    while ((got = wait4(pid, &st, noHang ? WNOHANG : 0, &ru)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return -1;
    if (got == 0)
        return 0;
    if (status != nullptr)
        *status = st;
    if (usage != nullptr)
        *usage = ru;
    return 1;
}

int pfPollAny(const int* fds, size_t count, int timeoutMs) {
    // A short list stays on the stack: a thread blocked here holds no heap
    // memory, which a forked child (where the thread no longer runs) would
    // otherwise report as leaked when it ends with exit().
    struct pollfd local[32];
    std::vector<struct pollfd> big;
    struct pollfd* set = local;
    if (count > sizeof local / sizeof local[0]) {
        big.resize(count);
        set = big.data();
    }
    for (size_t i = 0; i < count; i++) {
        set[i].fd = fds[i];
        set[i].events = POLLIN;
        set[i].revents = 0;
    }
    // One deadline for the whole wait: a signal that interrupts it takes
    // nothing off the time already spent.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int wait = timeoutMs < 0 ? -1 : timeoutMs;
    for (;;) {
        int n = poll(set, static_cast<nfds_t>(count), wait);
        if (n < 0 && errno == EINTR) {
            if (timeoutMs >= 0) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                const int64_t spent = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
                                      (now.tv_nsec - start.tv_nsec) / 1000000;
                wait = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
            }
            continue;
        }
        if (n < 0)
            return -1;
        if (n == 0)
            return -2;
        for (size_t i = 0; i < count; i++) {
            if (set[i].revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            if (set[i].revents & (POLLIN | POLLHUP | POLLERR))
                return static_cast<int>(i);
        }
    }
}
