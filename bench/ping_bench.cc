// A ping answered by the real daemon to a loopback client, beside a minimal
// UDP echo loop (a wait, one receive and one send per datagram: the least an
// event loop can do) measured in the same run by the same client.  Each
// iteration is one request and its reply from each server; the figure that
// matters is the server's CPU time per request (every thread of the server
// process, from the kernel's per-thread run times), not the round trip.
// Target: the daemon's CPU per ping at most 1.1x the echo loop's.  A
// second echo loop at the daemon's own priority is measured beside them,
// and a third, also at that priority, that makes the daemon's own system
// calls: it splits what is left into the kernel's part (calls_ratio) and
// the daemon's own code (ratio_to_echo_daemon_calls).
//
// Two placements.  The client and both servers on one processor (the first
// the program may use): a wake-up sent across processors costs a virtual
// machine more than the work measured, and lands on the two servers
// unevenly from run to run; on one processor each request is the same
// hand-over for both.  And the servers on the first processor, the client
// on the second, as a client on another host would be.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/benchcluster.h"
#include "bench/support/pingpair.h"
#include "msg/header.h"
#include "msg/reqcode.h"

namespace {

using Client = bench::PingClient;
using Server = bench::ServedProcess;
using bench::stayOnProcessor;

Client& client() {
    static Client c;
    return c;
}

// An echo loop that makes the daemon's own system calls for each datagram:
// a wait on an epoll set, a receive into a batch of headers that asks for
// each datagram's destination address (recvmmsg, 64 buffers of 16 kB as
// the daemon's default; one header at a time, with recvmsg, while batches
// hold one datagram), and a send that names that address as the
// source, on a socket bound to every address of the daemon socket's
// family: IPv4, or dual-stack where the daemon serves IPv6 (a dual-stack
// socket costs the kernel more for every IPv4 datagram, so the loop must
// not take one where the daemon does not).  Its ratio to the plain echo
// loop is what those calls cost the kernel; the daemon's ratio to it is
// the daemon's own code.
void startEchoAsDaemon(Server* s, int nice, bool dualStack) {
    s->port = bench::freePort(37500);
    const int on = 1, off = 0;
    int fd = dualStack ? socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    bool v6 = fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    if (v6) {
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(s->port));
        v6 = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
    }
    if (!v6) {
        if (fd >= 0)
            close(fd);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(s->port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return;
        }
    }
    // One destination report per datagram, as the daemon asks: on a
    // dual-stack socket IPV6_PKTINFO names IPv4 destinations too.
    if (!v6)
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    s->pid = fork();
    if (s->pid == 0) {
        if (nice != 0 && setpriority(PRIO_PROCESS, 0, nice) != 0)
            _exit(1);
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event want = {};
        want.events = EPOLLIN;
        want.data.fd = fd;
        if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &want) != 0)
            _exit(1);
        constexpr int kBatch = 64;
        constexpr size_t kSize = 16384;
        std::vector<char> bufs(kBatch * kSize);
        std::vector<mmsghdr> msgs(kBatch);
        std::vector<iovec> iovs(kBatch);
        std::vector<sockaddr_storage> from(kBatch);
        alignas(cmsghdr) static char control[kBatch][256];
        // As the daemon, only the headers the last receive wrote to are set
        // up again; and after a batch that held one datagram the receives
        // read one each, every kLoneProbe-th a batch again.
        int touched = kBatch;
        constexpr int kLoneProbe = 8;
        int loneReceives = -1;
        for (;;) {
            epoll_event ready[64];
            if (epoll_wait(ep, ready, 64, -1) < 1)
                continue;
            for (int i = 0; i < touched; i++) {
                iovs[i] = {bufs.data() + i * kSize, kSize};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
            const bool single = loneReceives >= 0 && loneReceives < kLoneProbe - 1;
            const int n = single ? 1 : kBatch;
            int got;
            if (n == 1) {
                const ssize_t len = recvmsg(fd, &msgs[0].msg_hdr, MSG_DONTWAIT);
                got = len < 0 ? -1 : 1;
                if (len >= 0)
                    msgs[0].msg_len = static_cast<unsigned>(len);
            } else {
                got = recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
            }
            touched = got < 0 ? 1 : std::min(n, got + 1);
            if (got >= 0)
                loneReceives = single ? loneReceives + 1 : got == 1 ? 0 : -1;
            for (int i = 0; i < got; i++) {
                msghdr& m = msgs[i].msg_hdr;
                // The destination address, sent back as the source.
                alignas(cmsghdr) char out[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
                size_t outLen = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                    cmsghdr* o = reinterpret_cast<cmsghdr*>(out);
                    if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                        in6_pktinfo info;
                        memcpy(&info, CMSG_DATA(c), sizeof info);
                        info.ipi6_ifindex = 0;
                        o->cmsg_level = IPPROTO_IPV6;
                        o->cmsg_type = IPV6_PKTINFO;
                        o->cmsg_len = CMSG_LEN(sizeof info);
                        memcpy(CMSG_DATA(o), &info, sizeof info);
                        outLen = CMSG_SPACE(sizeof info);
                    } else if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo got4;
                        memcpy(&got4, CMSG_DATA(c), sizeof got4);
                        in_pktinfo info = {};
                        info.ipi_spec_dst = got4.ipi_addr;
                        o->cmsg_level = IPPROTO_IP;
                        o->cmsg_type = IP_PKTINFO;
                        o->cmsg_len = CMSG_LEN(sizeof info);
                        memcpy(CMSG_DATA(o), &info, sizeof info);
                        outLen = CMSG_SPACE(sizeof info);
                    }
                }
                iovec iov = {m.msg_iov->iov_base, msgs[i].msg_len};
                msghdr reply = {};
                reply.msg_name = m.msg_name;
                reply.msg_namelen = m.msg_namelen;
                reply.msg_iov = &iov;
                reply.msg_iovlen = 1;
                if (outLen > 0) {
                    reply.msg_control = out;
                    reply.msg_controllen = outLen;
                }
                sendmsg(fd, &reply, MSG_NOSIGNAL);
            }
        }
    }
    close(fd);
}

// True when a UDP socket on port is open dual-stack (the daemon's, where
// it serves IPv6): the kernel lists it among the IPv6 sockets.
bool udpPortIsIPv6(int port) {
    std::ifstream in("/proc/net/udp6");
    char tail[8];
    snprintf(tail, sizeof tail, ":%04X", port);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local;
        if (row >> slot >> local && local.size() > 5 &&
            local.compare(local.size() - 5, 5, tail) == 0)
            return true;
    }
    return false;
}

// The daemon as the master of a two-host cluster, answering once it has
// taken over.
void startDaemon(Server* s, const bench::TempDir& conf, const bench::TempDir& logs) {
    std::string bin = bench::daemonBinary();
    if (bin.empty())
        return;
    s->port = bench::freePort(37400);
    bench::writeCluster(conf.path(), logs.path(), 2, s->port);
    s->pid =
        bench::spawnDaemon({bin, "-d", conf.path()}, {"VIRTUAL_HOSTNAME=h0"}, logs.file("stdout"));
    for (int i = 0; i < 300 && s->pid > 0; i++) {
        if (client().roundTrip(s->port, 100))
            return;
        if (waitpid(s->pid, nullptr, WNOHANG) != 0)
            break;
    }
    fprintf(stderr, "bench: the daemon does not answer; see %s\n", logs.path().c_str());
    s->stop();
}

// Requests to the two servers alternate, so that whatever else the machine
// does weighs on both alike.
// Keeps this process, and what it starts from now on, on the first
// processor it may use.
void stayOnOneProcessor() {
    stayOnProcessor(0);
}

// Arg 0: client and servers on one processor; 1: the servers on the first,
// the client on the second.
void BM_PingDaemonBesideEcho(benchmark::State& state) {
    stayOnOneProcessor();
    bench::TempDir conf, logs;
    Server echo, echoAtNice, echoAsDaemon, daemon;
    bench::startEcho(&echo, 37300);
    startDaemon(&daemon, conf, logs);
    if (echo.pid <= 0 || daemon.pid <= 0) {
        state.SkipWithError(echo.pid <= 0 ? "no echo loop" : "no daemon");
        return;
    }
    // The daemon runs at its configured priority (nice -20 unless
    // NQX_DAEMON_NICE_ROQ says otherwise): a second echo loop at that
    // priority tells what the priority costs any server from what the
    // daemon itself does.
    errno = 0;
    int daemonNice = getpriority(PRIO_PROCESS, static_cast<id_t>(daemon.pid));
    if (daemonNice == -1 && errno != 0)
        daemonNice = 0;
    bench::startEcho(&echoAtNice, 37300, daemonNice);
    startEchoAsDaemon(&echoAsDaemon, daemonNice, udpPortIsIPv6(daemon.port));
    if (echoAtNice.pid <= 0 || echoAsDaemon.pid <= 0) {
        state.SkipWithError("no echo loop at the daemon's priority");
        return;
    }
    if (state.range(0) != 0 && !stayOnProcessor(1)) {
        state.SkipWithError("a second processor is needed");
        return;
    }
    Client& c = client();
    // A few requests first, so both servers have everything in place.
    for (int i = 0; i < 200; i++)
        c.roundTrip(echo.port, 1000) && c.roundTrip(echoAtNice.port, 1000) &&
            c.roundTrip(echoAsDaemon.port, 1000) && c.roundTrip(daemon.port, 1000);
    double echoBefore = bench::processCpuSeconds(echo.pid);
    double atNiceBefore = bench::processCpuSeconds(echoAtNice.pid);
    double asDaemonBefore = bench::processCpuSeconds(echoAsDaemon.pid);
    double daemonBefore = bench::processCpuSeconds(daemon.pid);
    for (auto _ : state) {
        if (!c.roundTrip(echo.port, 1000) || !c.roundTrip(echoAtNice.port, 1000) ||
            !c.roundTrip(echoAsDaemon.port, 1000) || !c.roundTrip(daemon.port, 1000)) {
            state.SkipWithError("no reply");
            return;
        }
    }
    double n = static_cast<double>(state.iterations());
    double echoCpu = (bench::processCpuSeconds(echo.pid) - echoBefore) / n;
    double atNiceCpu = (bench::processCpuSeconds(echoAtNice.pid) - atNiceBefore) / n;
    double asDaemonCpu = (bench::processCpuSeconds(echoAsDaemon.pid) - asDaemonBefore) / n;
    double daemonCpu = (bench::processCpuSeconds(daemon.pid) - daemonBefore) / n;
    state.counters["echo_cpu_us_per_req"] = echoCpu * 1e6;
    state.counters["echo_at_daemon_nice_cpu_us_per_req"] = atNiceCpu * 1e6;
    state.counters["roq_cpu_us_per_req"] = daemonCpu * 1e6;
    if (echoCpu > 0)
        state.counters["ratio"] = daemonCpu / echoCpu;
    if (atNiceCpu > 0)
        state.counters["ratio_to_echo_at_daemon_nice"] = daemonCpu / atNiceCpu;
    // The gap split: the daemon's system calls against the plain ones (both
    // at the daemon's priority), and the daemon's own code on top of them.
    state.counters["echo_daemon_calls_cpu_us_per_req"] = asDaemonCpu * 1e6;
    if (atNiceCpu > 0)
        state.counters["calls_ratio"] = asDaemonCpu / atNiceCpu;
    if (asDaemonCpu > 0)
        state.counters["ratio_to_echo_daemon_calls"] = daemonCpu / asDaemonCpu;
}
BENCHMARK(BM_PingDaemonBesideEcho)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20000)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
