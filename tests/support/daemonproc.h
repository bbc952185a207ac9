// Tests and benchmarks only: running the daemon binary as a child process:
// where it is, a port claimed for it, the child's environment without the
// caller's parameter variables, the spawn with its output sent to files,
// and the leak report of a daemon that has ended.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifdef ROQ_TEST_GTEST
#include <gtest/gtest.h>
#endif

#include "tests/support/shortintervals.h"

extern char** environ;

namespace testutil {

// The daemon binary of the build under ROQ_TEST_BINARY_DIR (default: the
// working directory).
inline std::string binary() {
    const char* dir = getenv("ROQ_TEST_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/base/roq/roq";
}

// The kernel's ephemeral range (ports it gives to outgoing connections and
// to sockets bound to port 0): a port in it can be taken by any process of
// the machine at any moment, so test daemons never use one.
inline void ephemeralRange(int* low, int* high) {
    *low = 32768;
    *high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int a = 0, b = 0;
    if (in >> a >> b && a > 0 && b >= a) {
        *low = a;
        *high = b;
    }
}

// Whether a TCP and a UDP socket can both bind the port on the wildcard
// address right now.
inline bool portBindable(int port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        int on = 1;
        if (type == SOCK_STREAM)
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int rc = bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
        close(s);
        if (rc != 0)
            return false;
    }
    return true;
}

// The claims this process holds: port -> the descriptor of its lock file.
struct PortClaims {
    std::mutex lock;
    std::map<int, int> held;
};
inline PortClaims& portClaims() {
    static PortClaims* claims = new PortClaims;  // never destroyed: claims last to the end
    return *claims;
}

// A port for a test daemon: outside the ephemeral range and the reserved
// ports, bindable for TCP and UDP now, and claimed for this process by an
// exclusive lock on /tmp/roq-test-ports/<port> (held until releasePort or
// the process ends; close-on-exec, so the daemons do not keep it), so that
// no other test process of the machine, run in parallel, gets it.  Each
// process starts its search at its own place in the range.  fallback when
// nothing can be claimed.
inline int claimPort(int fallback) {
    int low = 0, high = 0;
    ephemeralRange(&low, &high);
    static const char kDir[] = "/tmp/roq-test-ports";
    if (mkdir(kDir, 01777) == 0)
        chmod(kDir, 01777);
    const int first = 10000, last = 65535;
    const int span = last - first + 1;
    PortClaims& claims = portClaims();
    std::lock_guard<std::mutex> guard(claims.lock);
    const unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                          static_cast<unsigned>(time(nullptr)) ^
                          static_cast<unsigned>(claims.held.size() * 7919);
    for (int i = 0; i < span; i++) {
        const int port = first + static_cast<int>((seed + static_cast<unsigned>(i)) %
                                                  static_cast<unsigned>(span));
        if ((port >= low && port <= high) || claims.held.count(port) != 0)
            continue;
        const std::string path = std::string(kDir) + "/" + std::to_string(port);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !portBindable(port)) {
            close(fd);
            continue;
        }
        claims.held[port] = fd;
        return port;
    }
    return fallback;
}

// Gives a claimed port back (its daemon has ended).
inline void releasePort(int port) {
    PortClaims& claims = portClaims();
    std::lock_guard<std::mutex> guard(claims.lock);
    auto it = claims.held.find(port);
    if (it != claims.held.end()) {
        close(it->second);
        claims.held.erase(it);
    }
}

// The former name: a claimed port.
inline int freeTcpUdpPort(int fallback) {
    return claimPort(fallback);
}

#ifdef ROQ_NT_PLUGIN_DIR
// The test PAM module's service file "roq" in dir: authArgs on its auth
// line (e.g. "pass=right delay=2000000"), and its account line.
inline void writeTestPamService(const std::string& dir, const std::string& authArgs) {
    const std::string module = std::string(ROQ_NT_PLUGIN_DIR) + "/pam_roqtest.so";
    std::ofstream(dir + "/roq", std::ios::trunc)
        << "auth required " << module << " " << authArgs << "\naccount required " << module << "\n";
}
#endif

// A launcher that runs a daemon in a mount namespace of its own, with dir
// over /etc/pam.d.
inline std::vector<std::string> pamDirLauncher(const std::string& dir) {
    return {"/usr/bin/unshare",
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind " + dir + " /etc/pam.d && exec \"$0\" \"$@\""};
}

// The inodes of the sockets bound to port in the network namespace of
// process pid: UDP sockets, or listening TCP sockets (kind "udp" or "tcp";
// the IPv6 table too).
inline std::set<unsigned long> socketsOnPort(pid_t pid, const std::string& kind, int port) {
    std::set<unsigned long> found;
    for (const char* suffix : {"", "6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + kind + suffix);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode))
                continue;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos ||
                strtol(local.c_str() + colon + 1, nullptr, 16) != port || inode == 0)
                continue;
            if (kind == "tcp" && state != "0A")  // TCP_LISTEN
                continue;
            found.insert(inode);
        }
    }
    return found;
}

// The inodes of the sockets process pid holds open.
inline std::set<unsigned long> socketsOf(pid_t pid) {
    std::set<unsigned long> held;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return held;
    while (struct dirent* e = readdir(d)) {
        char target[64];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && (target[n] = '\0', sscanf(target, "socket:[%lu]", &inode) == 1))
            held.insert(inode);
    }
    closedir(d);
    return held;
}

// Whether process pid alone holds port, for UDP and for a TCP listener, in
// its network namespace: an answer from that port then comes from it.  A
// port claim only says the port was free when it was claimed; until the
// daemon has bound it, any process of the machine may take it (and answer
// on it) first.
inline bool holdsPort(pid_t pid, int port) {
    if (pid <= 0)
        return false;
    const std::set<unsigned long> udp = socketsOnPort(pid, "udp", port);
    const std::set<unsigned long> tcp = socketsOnPort(pid, "tcp", port);
    if (udp.empty() || tcp.empty())
        return false;
    const std::set<unsigned long> own = socketsOf(pid);
    for (const std::set<unsigned long>* kind : {&udp, &tcp})
        for (unsigned long inode : *kind)
            if (own.count(inode) == 0)
                return false;
    return true;
}

// Whether a daemon's output or log tells that it could not bind its port.
inline bool lostItsPort(const std::string& text) {
    return text.find("Address already in use") != std::string::npos;
}

// LeakSanitizer's report in a daemon's standard error from offset on
// (empty when there is none).  The test support starts every daemon with
// ROQ_TEST_LEAK_CHECK=1, so that a sanitizer build looks for leaks at the
// daemon's orderly stop.
inline std::string leakReport(const std::string& stderrFile, size_t offset = 0) {
    std::ifstream in(stderrFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (offset > text.size())
        offset = 0;
    const size_t at = text.find("ERROR: LeakSanitizer", offset);
    if (at == std::string::npos)
        return std::string();
    const size_t end = text.find("SUMMARY: ", at);
    return text.substr(at,
                       end == std::string::npos ? std::string::npos : text.find('\n', end) - at);
}

// A test's failure (standard error in a program without GoogleTest) when
// the daemon's output from offset on holds a leak report.
inline void checkDaemonLeaks(const std::string& who, const std::string& stderrFile,
                             size_t offset = 0) {
    const std::string report = leakReport(stderrFile, offset);
    if (report.empty())
        return;
#ifdef ROQ_TEST_GTEST
    ADD_FAILURE() << who << " leaked memory by its stop:\n" << report;
#else
    fprintf(stderr, "%s leaked memory by its stop:\n%s\n", who.c_str(), report.c_str());
#endif
}

// This process's environment less the daemon's own variables (NQX_*,
// ZEB_*, NOTIFY_SOCKET, the tests' ROQ_TEST_LEAK_CHECK and
// ROQ_TEST_START_PAUSE_MS), the keys of env and the names in dropped, then
// env's entries, ROQ_TEST_LEAK_CHECK=1 and the short take-over pause
// ROQ_TEST_START_PAUSE_MS=kTestStartPauseMs (each unless env sets it).  A
// test of the pause itself gives the real one:
// {"ROQ_TEST_START_PAUSE_MS", "6000"}.
inline std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env,
                                                 const std::vector<std::string>& dropped = {}) {
    std::vector<std::string> text;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        bool drop = env.count(key) != 0 || key == "NOTIFY_SOCKET" || key.rfind("NQX_", 0) == 0 ||
                    key.rfind("ZEB_", 0) == 0 || key == "ROQ_TEST_LEAK_CHECK" ||
                    key == "ROQ_TEST_START_PAUSE_MS";
        for (const std::string& d : dropped)
            drop = drop || key == d;
        if (!drop)
            text.push_back(kv);
    }
    for (const auto& kv : env)
        text.push_back(kv.first + "=" + kv.second);
    if (env.count("ROQ_TEST_LEAK_CHECK") == 0)
        text.push_back("ROQ_TEST_LEAK_CHECK=1");
    if (env.count("ROQ_TEST_START_PAUSE_MS") == 0)
        text.push_back("ROQ_TEST_START_PAUSE_MS=" + std::to_string(kTestStartPauseMs));
    return text;
}

// Starts args[0] with args and the environment, standard output and error
// opened with openFlags on the files out and err (they may be the same).
// posix_spawn's result; *pid is the child.
inline int spawnWithOutput(pid_t* pid, std::vector<std::string> args, std::vector<std::string> env,
                           const std::string& out, const std::string& err, int openFlags) {
    std::vector<char*> argv, envp;
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | openFlags, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | openFlags, 0644);
    int rc = posix_spawn(pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

}  // namespace testutil
