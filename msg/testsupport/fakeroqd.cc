// The stand-in daemon of the query-call tests.  See fakeroqd.h.
#include "msg/testsupport/fakeroqd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "msg/framing.h"

namespace fakeroqd {

namespace {

int bodyTrampoline(XDR* xdrs, void* fn, ZEBHeader*, void*) {
    return (*static_cast<std::function<int(XDR*)>*>(fn))(xdrs);
}

bool readAll(int fd, char* buf, size_t n) {
    while (n > 0) {
        ssize_t got = recv(fd, buf, n, 0);
        if (got <= 0)
            return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool decodeHeader(const char* buf, int len, ZEBHeader* hdr) {
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(buf), static_cast<u_int>(len), XDR_DECODE);
    int ok = xdr_ZEBHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    return ok != 0;
}

}  // namespace

Daemon::Daemon(const char* address) {
    for (int attempt = 0; attempt < 50 && listen_ < 0; attempt++) {
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(udp_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("fakeroqd: bind udp");
        socklen_t len = sizeof a;
        getsockname(udp_, reinterpret_cast<struct sockaddr*>(&a), &len);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
            listen(fd, 16) == 0) {
            listen_ = fd;
            port_ = ntohs(a.sin_port);
        } else {
            close(fd);
            close(udp_);
            udp_ = -1;
        }
    }
    if (listen_ < 0 || pipe(wake_) != 0)
        throw std::runtime_error("fakeroqd: no port");
}

Daemon::~Daemon() {
    if (thread_.joinable()) {
        char c = 'x';
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int fd : {udp_, listen_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void Daemon::start() {
    thread_ = std::thread([this] { run(); });
}

std::vector<Request> Daemon::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
}

std::vector<Request> Daemon::requests(int code) const {
    std::vector<Request> out;
    for (const Request& r : requests())
        if (r.hdr.opCode == code)
            out.push_back(r);
    return out;
}

void Daemon::answer(const Request& req, int fd, const void* udpPeer, unsigned peerLen) {
    {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(req);
    }
    Reply reply;
    auto h = handlers_.find(req.hdr.opCode);
    if (h != handlers_.end())
        reply = h->second(req);
    else
        reply.code = 7;
    if (reply.silent)
        return;
    std::vector<char> buf(1 << 20);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(reply.code);
    hdr.refCode = req.hdr.refCode;
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    int ok = xdr_encodeMsg_ZEB(&xdrs, reply.body ? &reply.body : nullptr, &hdr,
                               reply.body ? bodyTrampoline : nullptr, 0, nullptr);
    size_t len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok)
        return;
    if (udpPeer != nullptr)
        sendto(fd, buf.data(), len, 0, static_cast<const struct sockaddr*>(udpPeer), peerLen);
    else
        send(fd, buf.data(), len, MSG_NOSIGNAL);
}

void Daemon::run() {
    std::vector<int> conns;
    const int hs = getHdrSize_();
    for (;;) {
        std::vector<struct pollfd> fds = {
            {wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {listen_, POLLIN, 0}};
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            std::vector<char> buf(65536);
            struct sockaddr_storage peer;
            socklen_t plen = sizeof peer;
            ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0,
                                 reinterpret_cast<struct sockaddr*>(&peer), &plen);
            Request req;
            if (n >= hs && decodeHeader(buf.data(), static_cast<int>(n), &req.hdr)) {
                req.body.assign(buf.begin() + hs, buf.begin() + n);
                answer(req, udp_, &peer, plen);
            }
        }
        if (fds[2].revents & POLLIN) {
            int c = accept(listen_, nullptr, nullptr);
            if (c >= 0)
                conns.push_back(c);
        }
        for (size_t i = 3; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            int c = fds[i].fd;
            std::vector<char> head(static_cast<size_t>(hs));
            Request req;
            req.tcp = true;
            bool ok = readAll(c, head.data(), head.size()) &&
                      decodeHeader(head.data(), hs, &req.hdr) && req.hdr.length >= 0 &&
                      req.hdr.length < (1 << 20);
            if (ok) {
                req.body.resize(static_cast<size_t>(req.hdr.length));
                ok = readAll(c, req.body.data(), req.body.size());
            }
            if (ok) {
                answer(req, c, nullptr, 0);
            } else {
                close(c);
                conns.erase(std::find(conns.begin(), conns.end(), c));
            }
        }
    }
    for (int c : conns)
        close(c);
}

int decodeBody(const Request& req, const std::function<int(XDR*)>& fn) {
    std::vector<char> copy = req.body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.empty() ? nullptr : copy.data(), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    int rc = fn(&xdrs);
    xdr_destroy(&xdrs);
    return rc;
}

}  // namespace fakeroqd
