// Tests and benchmarks only: a UDP client that sends requests to a daemon
// in the wire format and reads its replies.  No test framework here.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msg/header.h"
#include "msg/reqcode.h"
#include "tests/support/ownedsocket.h"
#include "tests/support/testutil.h"

namespace testutil {

// One reply as a client sees it.
struct DgramReply {
    ZEBHeader hdr;
    std::vector<char> body;
    std::string source;  // "a.b.c.d:port" the reply came from
};

// The string a ping or cluster-name reply carries as its body.
inline std::string replyString(const DgramReply& r) {
    std::vector<char> b = r.body;
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    char* s = nullptr;
    bool ok = xdr_string(&x, &s, 1000);
    xdr_destroy(&x);
    std::string out = ok && s ? s : "<undecodable>";
    free(s);
    return out;
}

// The reply code of the header that bytes read from a connection begin
// with; -1 while they hold no whole header.
inline int headerCode(const std::vector<char>& bytes) {
    std::vector<char> b = bytes;
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    ZEBHeader h;
    initZEBHeader_(&h);
    const bool whole = xdr_ZEBHeader(&x, &h);
    xdr_destroy(&x);
    return whole ? h.opCode : -1;
}

// A UDP client bound to an address (and port, 0 for any).
class UdpClient {
  public:
    explicit UdpClient(const char* addr, uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpClient() { close(fd_); }
    // A client whose socket belongs to another user: a child that became
    // uid (and gid) makes and binds it and hands it over, so the kernel's
    // socket table names uid as its owner.  Null when that fails.
    static std::unique_ptr<UdpClient> ownedBy(uid_t uid, gid_t gid, const char* addr,
                                              uint16_t port = 0) {
        const int fd = fdMadeAs(uid, gid, [&] {
            UdpClient made(addr, port);
            return made.bound() ? dup(made.fd_) : -1;
        });
        if (fd < 0)
            return nullptr;
        std::unique_ptr<UdpClient> client(new UdpClient());
        client->fd_ = fd;
        sockaddr_in a = {};
        socklen_t len = sizeof a;
        getsockname(client->fd_, reinterpret_cast<sockaddr*>(&a), &len);
        client->port_ = ntohs(a.sin_port);
        client->bound_ = true;
        return client;
    }
    // A client on a reserved port of addr (512-1023: root's, which the
    // daemon believes), the first free one from the top, as other programs
    // of the machine may hold any given one.  Null when none is free.
    static std::unique_ptr<UdpClient> reserved(const char* addr) {
        for (uint16_t port = 1023; port >= 512; port--) {
            std::unique_ptr<UdpClient> c(new UdpClient(addr, port));
            if (c->bound())
                return c;
        }
        return nullptr;
    }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

    // Sends raw bytes to the daemon at addr:port.
    void sendRaw(const std::vector<char>& bytes, const char* addr, uint16_t port) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, addr, &to.sin_addr);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The reference of every request and of the marker (below).
    static constexpr int kRequestRef = 4242;
    static constexpr int kMarkerRef = 4243;
    // A request: header (code, refCode kRequestRef, version) and body bytes.
    void send(int code, const char* addr, uint16_t port, int version = 34,
              const std::vector<char>& body = {}) {
        sendRaw(request(code, version, body), addr, port);
    }
    // A marker: a request the daemon answers to anyone (the master's name,
    // by default) with the marker's reference, sent after others of this
    // client, which the daemon serves before it.  Its answer shows that
    // they were served: what they did not get by then never comes, and no
    // fixed wait is needed to show that nothing answered.
    void sendMarker(const char* addr, uint16_t port, int code = ROQ_GET_MASTINFO1) {
        sendRaw(request(code, 34, {}, kMarkerRef), addr, port);
    }
    // Waits at most waitMs for the marker's answer; true when it came.
    // The answers to requests (kRequestRef) that came before it go to
    // *before when given; whatever else comes (what the daemons send to
    // their port of their own accord) is passed over.
    bool awaitMarker(int waitMs, std::vector<DgramReply>* before = nullptr) {
        const auto deadline =
            std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(waitMs));
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left < 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            while (std::optional<DgramReply> r = reply()) {
                if (r->hdr.refCode == kMarkerRef)
                    return true;
                if (r->hdr.refCode == kRequestRef && before != nullptr)
                    before->push_back(*r);
            }
        }
    }
    static std::vector<char> request(int code, int version, const std::vector<char>& body,
                                     int ref = kRequestRef) {
        std::vector<char> buf(64 + body.size());
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        ZEBHeader h;
        initZEBHeader_(&h);
        h.opCode = static_cast<int16_t>(code);
        h.refCode = ref;
        h.length = static_cast<int32_t>(body.size());
        xdr_ZEBHeader(&x, &h);
        size_t n = xdr_getpos(&x);
        xdr_destroy(&x);
        // The header coder writes our version; patch the requested one in.
        buf[4] = static_cast<char>(version);
        buf.resize(n);
        buf.insert(buf.end(), body.begin(), body.end());
        return buf;
    }
    // The next reply, waiting at most waitMs for one to come.
    std::optional<DgramReply> nextReply(int waitMs) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return std::nullopt;
        return reply();
    }
    // The reply waiting now, if any (the daemon core answers before its
    // serving of the request returns, and loopback delivers at once).
    std::optional<DgramReply> reply() {
        char buf[65536];
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return std::nullopt;
        DgramReply r;
        XDR x;
        xdrmem_create(&x, buf, static_cast<u_int>(n), XDR_DECODE);
        initZEBHeader_(&r.hdr);
        if (!xdr_ZEBHeader(&x, &r.hdr)) {
            xdr_destroy(&x);
            return std::nullopt;
        }
        size_t pos = xdr_getpos(&x);
        xdr_destroy(&x);
        r.body.assign(buf + pos, buf + n);
        char text[64];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        r.source = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
        return r;
    }

  private:
    UdpClient() = default;
    int fd_ = -1;
    uint16_t port_ = 0;
    bool bound_ = false;
};

}  // namespace testutil
