// Tests and benchmarks only: a UDP client that sends requests to a daemon
// in the wire format and reads its replies.  No test framework here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "msg/header.h"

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
    // A request: header (code, refCode 4242, version) and body bytes.
    void send(int code, const char* addr, uint16_t port, int version = 34,
              const std::vector<char>& body = {}) {
        sendRaw(request(code, version, body), addr, port);
    }
    static std::vector<char> request(int code, int version, const std::vector<char>& body) {
        std::vector<char> buf(64 + body.size());
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        ZEBHeader h;
        initZEBHeader_(&h);
        h.opCode = static_cast<int16_t>(code);
        h.refCode = 4242;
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
    // The reply waiting now, if any (the daemon core answers before
    // processUdpMsg returns, and loopback delivers at once).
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
    int fd_ = -1;
    uint16_t port_ = 0;
    bool bound_ = false;
};

}  // namespace testutil
