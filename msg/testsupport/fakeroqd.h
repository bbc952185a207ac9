// A stand-in roq daemon for the query-call tests: it listens on one port
// of a loopback address for datagrams and TCP connections, as the daemon
// does, answers each request with what the test's handler for that request
// code returns (the reply code and a body), and records every request it
// was asked.  It runs on a thread of its own from start() until the object
// goes.
#pragma once

#include <rpc/xdr.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msg/header.h"

namespace fakeroqd {

struct Request {
    ZEBHeader hdr;
    std::vector<char> body;
    bool tcp = false;
};

struct Reply {
    int code = 1;                   // reply code of the header
    std::function<int(XDR*)> body;  // encodes the body; null: none
    bool silent = false;            // send nothing at all
};

using Handler = std::function<Reply(const Request&)>;

class Daemon {
  public:
    // Binds UDP and TCP to one free port of the address.
    explicit Daemon(const char* address = "127.0.0.1");
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    int port() const { return port_; }  // host order
    // Handlers are set before start(); an unhandled code gets reply code 7.
    void on(int code, Handler handler) { handlers_[code] = std::move(handler); }
    void start();
    // What was asked so far, in order.
    std::vector<Request> requests() const;
    std::vector<Request> requests(int code) const;

  private:
    void run();
    void answer(const Request& req, int fd, const void* udpPeer, unsigned peerLen);

    int port_ = 0;
    int udp_ = -1;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::map<int, Handler> handlers_;
    mutable std::mutex mu_;
    std::vector<Request> seen_;
    std::thread thread_;
};

// Decodes a request's body with fn over a memory stream: fn's result.
int decodeBody(const Request& req, const std::function<int(XDR*)>& fn);

}  // namespace fakeroqd
