// Fake daemons for the tests of the client request path: each listens on
// one loopback address (127.0.0.2, .3, .4, ...) on the port all of them
// share, over UDP and TCP, and answers each request as the test scripts it.
// They stand in for the daemon core until it can answer these requests
// itself.  A cluster fixture writes the parameter file and the cluster's
// hosts file that name the fake hosts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msg/header.h"
#include "tests/support/testutil.h"

namespace fakeroq {

using Bytes = std::vector<uint8_t>;

// One datagram (or TCP reply) sent back for a request.
struct Answer {
    int opCode = 1;        // the reply code
    Bytes body;            // the encoded body
    int refDelta = 0;      // added to the request's sequence number
    std::string fromAddr;  // send from this address instead (same port)
    static Answer ok(const Bytes& body = {}) { return Answer{1, body, 0, ""}; }
    static Answer code(int c, const Bytes& body = {}) { return Answer{c, body, 0, ""}; }
};

// What a daemon received.
struct Request {
    ZEBHeader hdr;
    Bytes body;
    bool tcp;
};

// Answers for one request, in order; none leaves it unanswered.
using Handler = std::function<std::vector<Answer>(const Request& req)>;

class Daemon {
  public:
    // Binds addr:port over UDP and, with tcp, a listener there too.
    Daemon(const std::string& addr, int port, Handler handler, bool tcp = true);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    // Request codes received so far, in order.
    std::vector<int> codes() const;
    int count(int opCode) const;
    // The count of opCode once it reaches atLeast, or what it is after a
    // generous wait: a datagram already sent may not have been read yet by
    // the daemon's thread on a loaded machine.
    int countWhenAtLeast(int opCode, int atLeast) const;
    const std::string& addr() const { return addr_; }

  private:
    void run();
    void serveUdp();
    void serveTcp();
    void send(const Answer& a, const ZEBHeader& req, const void* to, unsigned toLen);

    std::string addr_;
    int port_;
    Handler handler_;
    int udp_ = -1;
    int tcp_ = -1;
    int stop_[2] = {-1, -1};
    mutable std::mutex mu_;
    mutable std::condition_variable arrived_;
    std::vector<Request> got_;
    std::thread thread_;
};

// Body encoders.
Bytes masterInfoBody(const std::string& name, int tcpPort);
Bytes stringBody(const std::string& text);
Bytes clusterListBody(const std::vector<std::string>& names);
Bytes confFileBody(const std::string& name, const std::string& content);

// Answers every request with code 2 naming MASTER (its TCP port PORT).
Handler slaveOf(const std::string& master, int port);

// The process moves into a network namespace of its own when it can (each
// test runs in its own process), so that loopback ports are its own; a
// port free over UDP and TCP on every 127.0.0.x address is returned.
int privateLoopbackPort();

// A cluster of fake hosts: a directory with nqx.conf (PORT, time-outs of
// timeoutSec seconds, the orchestration layer off, and the extra lines given) and a
// hosts file naming hosta 127.0.0.2, hostb 127.0.0.3, hostc 127.0.0.4 and
// hostd 127.0.0.5; NQX_ENVDIR points at it, the configuration is read and
// the local host is named hosta.  initenv_'s result is kept in status().
class Cluster {
  public:
    explicit Cluster(int port, const std::string& extraConf = "", int timeoutSec = 1);
    int status() const { return status_; }
    ~Cluster();
    int port() const { return port_; }
    const std::string& dir() const { return dir_.path(); }

  private:
    testutil::TempDir dir_;
    std::unique_ptr<testutil::EnvVar> env_;
    int port_;
    int status_;
};

}  // namespace fakeroq
