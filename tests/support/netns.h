// Tests only: network namespaces the test makes itself, so that several
// daemons (or a daemon and a client) can each own an address and even the
// daemons' port.  Everything made here is removed by the destructors; a
// machine that refuses namespaces makes ok() false and why() say which
// command failed, and the caller fails as root, or else skips
// (ROQ_SKIP_OR_FAIL, tests/support/skiporfail.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace testutil {

// Runs a shell command; true when it succeeded.
inline bool runCommand(const std::string& cmd) {
    return system(cmd.c_str()) == 0;
}

// Runs a shell command, its output and errors kept; true when it
// succeeded.  When it failed, *why names the command, how it ended and
// what it said: the reason a test that needed it gives.
inline bool runCommand(const std::string& cmd, std::string* why) {
    FILE* p = popen(("{ " + cmd + "\n} 2>&1").c_str(), "r");
    if (p == nullptr) {
        *why = "cannot run `" + cmd + "`: " + strerror(errno);
        return false;
    }
    std::string said;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        said.append(buf, n);
    const int status = pclose(p);
    if (status == 0)
        return true;
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    *why = "`" + cmd + "` failed (" +
           (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "wait status " + std::to_string(status)) +
           ")" + (said.empty() ? "" : ": " + said);
    return false;
}

// The test process that made a namespace or link named prefix + pid (+ a
// suffix from '_' on), when that name is one of ours; 0 otherwise.
inline pid_t ownerOfTestName(const std::string& name, const char* prefix) {
    const size_t len = strlen(prefix);
    if (name.compare(0, len, prefix) != 0 || name.size() == len ||
        !isdigit(static_cast<unsigned char>(name[len])))
        return 0;
    size_t end = len;
    while (end < name.size() && isdigit(static_cast<unsigned char>(name[end])))
        end++;
    if (end != name.size() && name[end] != '_')
        return 0;
    return static_cast<pid_t>(atol(name.c_str() + len));
}

// Removes the namespaces and links that test processes no longer running
// left behind (a process killed before its destructors ran).  Their
// addresses would otherwise shadow a later test's in the same range, and a
// later process with the same pid could not make its own.
inline void sweepDeadTestNetns() {
    auto dead = [](pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; };
    auto each = [](const char* dir, const std::function<void(const std::string&)>& fn) {
        if (DIR* d = opendir(dir)) {
            while (const dirent* e = readdir(d))
                fn(e->d_name);
            closedir(d);
        }
    };
    each("/run/netns", [&](const std::string& name) {
        for (const char* prefix : {"roqt", "rqhub", "rqn", "rqla", "rqlb"})
            if (dead(ownerOfTestName(name, prefix)))
                runCommand("ip netns del " + name + " 2>/dev/null");
    });
    each("/sys/class/net", [&](const std::string& name) {
        for (const char* prefix : {"rqa", "rla", "rlb"})
            if (dead(ownerOfTestName(name, prefix)))
                runCommand("ip link del " + name + " 2>/dev/null");
    });
}

// The calling thread joins the named network namespace: the sockets it
// makes from then on are that namespace's.  False when it cannot.
inline bool enterNetns(const std::string& ns) {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return in;
}

// fn run in a child that joined the named network namespace; its result,
// -1 when it could not run there.
inline int inNetns(const std::string& ns, const std::function<int()>& fn) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        int result = -1;
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
            result = fn();
        (void)!write(fds[1], &result, sizeof result);
        _exit(0);
    }
    close(fds[1]);
    int result = -1;
    if (read(fds[0], &result, sizeof result) != sizeof result)
        result = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return result;
}

// fn run in a forked child; the text it returned, read through a pipe.  A
// child that is not over within span once its text is read, or that ends
// otherwise than by returning, adds a line saying so.
inline std::string childText(const std::function<std::string()>& fn,
                             std::chrono::milliseconds span = std::chrono::seconds(60)) {
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "no child";
    }
    if (pid == 0) {
        close(fds[0]);
        const std::string text = fn();
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (!waitChild(pid, &status, span))
        return got + "\nchild did not end";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return got + "\nchild failed";
    return got;
}

// The calling thread, and the threads and daemons it starts afterwards, in
// a network namespace of its own until restore() or the object's end: its
// loopback up, then setup run (a shell command; empty for none).  ok() false
// when the machine refuses; why() then says what failed.
class ThreadNetns {
  public:
    explicit ThreadNetns(const std::string& setup = "") {
        saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (saved_ < 0)
            why_ = std::string("open /proc/thread-self/ns/net: ") + strerror(errno);
        else if (unshare(CLONE_NEWNET) != 0)
            why_ = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        else
            ok_ = runCommand("ip link set lo up", &why_) &&
                  (setup.empty() || runCommand(setup, &why_));
    }
    ~ThreadNetns() { restore(); }
    ThreadNetns(const ThreadNetns&) = delete;
    ThreadNetns& operator=(const ThreadNetns&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    // Back in the namespace the thread came from; false when that failed.
    bool restore() {
        if (saved_ < 0)
            return true;
        const bool back = setns(saved_, CLONE_NEWNET) == 0;
        close(saved_);
        saved_ = -1;
        return back;
    }

  private:
    int saved_ = -1;
    bool ok_ = false;
    std::string why_;
};

// A network namespace joined to this one by a veth pair: 10.201.x.1 here,
// 10.201.x.2 there.  Requests from there may use the daemon's own port.
class Netns {
  public:
    Netns() {
        sweepDeadTestNetns();
        tag_ = std::to_string(getpid());
        name_ = "roqt" + tag_;
        // Its addresses live in this namespace, beside those of any other
        // test process: a range another one holds is passed over.
        int free = getpid() % 250;
        for (int i = 0; i < 250; i++, free = (free + 1) % 250)
            if (!runCommand("ip -4 -o addr show to 10.201." + std::to_string(free + 1) +
                            ".0/24 | grep -q ."))
                break;
        const std::string sub = std::to_string(free + 1);
        here_ = "10.201." + sub + ".1";
        there_ = "10.201." + sub + ".2";
        const std::string a = "rqa" + tag_, b = "rqb" + tag_;
        auto step = [this](const std::string& cmd) { return runCommand(cmd, &why_); };
        ok_ = step("ip netns add " + name_) &&
              step("ip link add " + a + " type veth peer name " + b) &&
              step("ip link set " + b + " netns " + name_) &&
              step("ip addr add " + here_ + "/24 dev " + a) && step("ip link set " + a + " up") &&
              step("ip netns exec " + name_ + " ip addr add " + there_ + "/24 dev " + b) &&
              step("ip netns exec " + name_ + " ip link set " + b + " up") &&
              step("ip netns exec " + name_ + " ip link set lo up");
        link_ = a;
    }
    ~Netns() {
        runCommand("ip link del " + link_ + " 2>/dev/null");
        runCommand("ip netns del " + name_ + " 2>/dev/null");
    }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }
    const std::string& here() const { return here_; }
    const std::string& there() const { return there_; }

    // From the namespace: a request from there:port to here:daemonPort;
    // the reply code, 0 for silence, -1 when the client could not run.
    // Silence is shown by a marker request sent after it (UdpClient), from
    // another port of the address where the request came from the daemons'
    // port, which is never answered: the daemon serves another host's
    // datagrams in the order they came.  Only when the marker's answer
    // does not come either is the whole wait waited out.
    int ask(int code, uint16_t port, uint16_t daemonPort,
            std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        return inNetns(name_, [&] {
            UdpClient c(there_.c_str(), port);
            if (!c.bound())
                return -1;
            std::unique_ptr<UdpClient> other;
            if (port == daemonPort) {
                other = std::make_unique<UdpClient>(there_.c_str());
                if (!other->bound())
                    return -1;
            }
            UdpClient& marker = other ? *other : c;
            c.send(code, here_.c_str(), daemonPort);
            marker.sendMarker(here_.c_str(), daemonPort);
            std::vector<DgramReply> before;
            for (Deadline d(wait); !d.passed() && before.empty();) {
                const bool served = marker.awaitMarker(10, other ? nullptr : &before);
                if (other) {
                    while (auto r = c.reply())
                        if (r->hdr.refCode == UdpClient::kRequestRef)
                            before.push_back(*r);
                }
                if (served)
                    break;
            }
            return before.empty() ? 0 : static_cast<int>(before.front().hdr.opCode);
        });
    }

  private:
    std::string tag_, name_, here_, there_, link_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace testutil
