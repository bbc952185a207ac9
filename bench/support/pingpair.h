// Benchmarks only: a ping client, a served process, a plain UDP echo loop
// and processor pinning, shared by the benches that compare the daemon's
// answer to a ping with the least a loop can do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/support/benchcluster.h"
#include "msg/reqcode.h"

namespace bench {

// The client, bound to 127.0.0.2: host h1 of the generated cluster.
struct PingClient {
    int fd = -1;
    std::vector<char> request;
    PingClient() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        request = pingRequest(7);
    }
    ~PingClient() { close(fd); }
    // One request to 127.0.0.1:port and its reply within waitMs.  Each
    // request carries a fresh reference, and only the reply from that port
    // with that reference ends the wait: a late reply to an earlier request
    // (the daemon answers every ping sent while it was still starting) would
    // otherwise stand for the next one, and the client would run ahead of
    // the servers, measuring bursts instead of single requests.
    bool roundTrip(int port, int waitMs) { return exchange(&request, port, waitMs) != kNoReply; }
    // True once the daemon at 127.0.0.1:port names a master, within waitMs.
    // The first candidate takes over some seconds after its start; until
    // then every pass of its loop takes the pause's path, not the one that
    // requests take afterwards.
    bool masterNamed(int port, int waitMs) {
        std::vector<char> ask = headerRequest(ROQ_GET_MASTINFO1, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (exchange(&ask, port, 500) != ROQE_NO_ERR) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    // Outside a reply code's 16 bits.
    static constexpr int kNoReply = -0x10000;
    // The reply's code to req (kNoReply when none came).
    int exchange(std::vector<char>* req, int port, int waitMs) {
        const uint16_t ref = ++sequence;
        (*req)[2] = static_cast<char>(ref >> 8);
        (*req)[3] = static_cast<char>(ref & 0xff);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (sendto(fd, req->data(), req->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
            0)
            return kNoReply;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1)
                return kNoReply;
            char buf[2048];
            sockaddr_in from = {};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            const auto byte = [&buf](int i) { return static_cast<unsigned char>(buf[i]); };
            if (n >= 4 && from.sin_port == to.sin_port &&
                static_cast<uint16_t>((byte(2) << 8) | byte(3)) == ref)
                return static_cast<int16_t>((byte(0) << 8) | byte(1));
        }
    }
    uint16_t sequence = 0;
};

// A process the bench started (an echo loop or a daemon), ended with it.
struct ServedProcess {
    pid_t pid = -1;
    int port = 0;
    ~ServedProcess() { stop(); }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 250 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            pid = -1;
        }
    }
};

// The echo loop on a free port from firstPort on: a child process that waits for the socket, as a
// server loop that has more than one socket must, and sends every datagram back. With a nice value
// it runs at that priority: a server above its client's priority on the client's processor is woken
// ahead of the client at every request, where one at the same priority may wait for the client to
// block first.
inline void startEcho(ServedProcess* s, int firstPort, int nice = 0) {
    s->port = freePort(firstPort);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s->port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    s->pid = fork();
    if (s->pid == 0) {
        if (nice != 0 && setpriority(PRIO_PROCESS, 0, nice) != 0)
            _exit(1);
        char buf[65536];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, -1) != 1)
                continue;
            sockaddr_in from = {};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0)
                sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    close(fd);
}

// Keeps this process, and what it starts from now on, on the nth processor
// it may use (counted from 0); false when it may use no more than n.
inline bool stayOnProcessor(int n) {
    static cpu_set_t allowed;
    static const bool known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (!known)
        return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed) || n-- > 0)
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

}  // namespace bench
