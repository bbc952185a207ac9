// The traffic of the link order's check (scripts/hotpathcheck.sh): starts
// the daemon under callgrind (the command it is given) as the master of a
// two-host cluster on loopback, with a configuration and log directory of
// its own, and once it has taken over sends it rounds of requests: each
// twice a lone ping, waited for, then a burst of kBurst pings from two
// sockets of this host, 127.0.0.2 and 127.0.0.1, sent together.  After a lone datagram the
// daemon reads the next few one at a time; the rest of the burst comes to
// it in one batch, whose local senders it tells apart.  The counts start
// after a few rounds of warm-up (callgrind_control -z) and are written out
// after the rounds asked for (-d, callgrind's first file of counts); then
// the daemon is left without requests as long again, which is written out
// too (the second), before it is stopped.
//
//   roq_hotpathping <rounds> <out-dir> <callgrind_control> <daemon-command>...
//
// The daemon's output goes to <out-dir>/daemon.out; <daemon-command> is
// given "-d <conf-dir>".  Exit status 0 when every request was answered and
// the daemon stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/benchcluster.h"
#include "bench/support/pingpair.h"

namespace {

// Under callgrind the daemon runs some fifty times slower than alone.
constexpr int kStartWaitMs = 180000;
constexpr int kReplyWaitMs = 10000;
constexpr int kWarmupRounds = 20;
// Past the single reads that follow a lone datagram (udpdispatch.cc's
// kLoneProbe, 8), so that each burst ends in a batch.
constexpr int kBurst = 16;

int boundSocket(const char* addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// kBurst pings from two local sockets, in turn, sent back to back; true
// when every reply came.
struct Burst {
    int fds[2] = {boundSocket("127.0.0.2"), boundSocket("127.0.0.1")};
    std::vector<char> request = bench::pingRequest(9);
    ~Burst() {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return fds[0] >= 0 && fds[1] >= 0; }
    bool send(int port) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        for (int i = 0; i < kBurst; i++)
            if (sendto(fds[i % 2], request.data(), request.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                return false;
        int left[2] = {kBurst / 2, kBurst / 2};
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
        while (left[0] + left[1] > 0) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (wait.count() <= 0 || poll(p, 2, static_cast<int>(wait.count())) <= 0)
                return false;
            for (int s = 0; s < 2; s++) {
                if (!(p[s].revents & POLLIN))
                    continue;
                char buf[2048];
                sockaddr_in from = {};
                socklen_t len = sizeof from;
                if (recvfrom(fds[s], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                             &len) >= 4 &&
                    from.sin_port == to.sin_port && left[s] > 0)
                    left[s]--;
            }
        }
        return true;
    }
};

// Twice a lone ping and a burst: what the daemon runs once a burst runs
// twice a round, so that a burst it happened to read one datagram at a
// time does not leave such a function under the check's count.
bool round(bench::PingClient& lone, Burst& burst, int port) {
    for (int i = 0; i < 2; i++)
        if (!lone.roundTrip(port, kReplyWaitMs) || !burst.send(port))
            return false;
    return true;
}

// Runs "<callgrind_control> <option> <pid>".
bool control(const std::string& command, const char* option, pid_t pid) {
    const std::string line =
        command + " " + option + " " + std::to_string(pid) + " >/dev/null 2>&1";
    if (system(line.c_str()) == 0)
        return true;
    fprintf(stderr, "hotpathping: %s failed\n", line.c_str());
    return false;
}

// The daemon, reaped once.
struct Daemon {
    pid_t pid = -1;
    bool gone = false;
    bool exited() {
        if (!gone && waitpid(pid, nullptr, WNOHANG) != 0)
            gone = true;
        return gone;
    }
    // Stops it and waits: callgrind writes its counts as the daemon exits.
    bool stop() {
        if (exited())
            return false;
        kill(pid, SIGTERM);
        for (int i = 0; i < 1200; i++) {
            if (exited())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        gone = true;
        fprintf(stderr, "hotpathping: the daemon did not stop within a minute\n");
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <rounds> <out-dir> <callgrind_control> <daemon-command>...\n",
                argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]);
    const std::string outDir = argv[2];
    const std::string callgrindControl = argv[3];
    bench::TempDir conf, logs;
    const int port = bench::freePort(38700);
    bench::writeCluster(conf.path(), logs.path(), 2, port);
    std::vector<std::string> command(argv + 4, argv + argc);
    command.push_back("-d");
    command.push_back(conf.path());
    const std::string out = outDir + "/daemon.out";
    // The daemon on one processor and the client on another: on one, the
    // daemon woken by the first datagram of a burst would run before the
    // client sent the next, and read each alone.
    bench::stayOnProcessor(0);
    Daemon d;
    d.pid = bench::spawnDaemon(command, {"VIRTUAL_HOSTNAME=h0"}, out);
    if (rounds <= 0 || port < 0 || d.pid <= 0) {
        fprintf(stderr, "hotpathping: cannot start %s\n", command[0].c_str());
        return 1;
    }
    if (!bench::stayOnProcessor(1))
        fprintf(stderr, "hotpathping: one processor only: bursts may come apart\n");
    bench::PingClient lone;
    Burst burst;
    bool answered = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (!answered && !d.exited() && std::chrono::steady_clock::now() < deadline)
        answered = lone.roundTrip(port, 500);
    // The path after the take-over is the one checked.
    answered = answered && lone.masterNamed(port, kStartWaitMs);
    bool ok = answered && burst.ok();
    for (int i = 0; ok && i < kWarmupRounds; i++)
        ok = round(lone, burst, port);
    ok = ok && control(callgrindControl, "-z", d.pid);
    const auto begun = std::chrono::steady_clock::now();
    int done = 0;
    for (; ok && done < rounds; done++)
        ok = round(lone, burst, port);
    // What the daemon does in as long again without requests, in a file
    // of its own, so that what it does by the clock is told apart.
    ok = ok && control(callgrindControl, "-d", d.pid);
    if (ok) {
        std::this_thread::sleep_for(std::chrono::steady_clock::now() - begun);
        ok = control(callgrindControl, "-d", d.pid);
    }
    if (!ok)
        fprintf(stderr, "hotpathping: %s (%s, after %d rounds); see %s\n",
                d.exited() ? "the daemon exited" : "no answer",
                answered ? "a request" : "the start", done, out.c_str());
    const bool stopped = d.stop();
    if (ok && stopped)
        printf("hotpathping: %d rounds answered (twice a lone ping and a burst of %d each)\n",
               rounds, kBurst);
    return ok && stopped ? 0 : 1;
}
