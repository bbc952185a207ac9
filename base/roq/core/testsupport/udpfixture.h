// Tests only: a daemon core in the test process that serves datagrams on a
// real UDP channel bound to the wildcard address, a cluster "c1" whose
// hosts have 127.0.0.x addresses through the scripted name service, and
// clients bound to those addresses.
//
// Hosts: h1 (the local host), cl2 = 127.0.0.2 (a server of c1), cl3 =
// 127.0.0.3 (named, but outside the cluster); 127.0.0.4 has no name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/conf/testsupport/logcapture.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/periodic.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startkeys.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/hostvalid.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "util/callrecord.h"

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

// A whole host-information request (header and body) naming the hosts, as
// a client library sends it over TCP.
inline std::vector<char> hostInfoRequest(std::vector<std::string> names) {
    decisionReq req = {};
    req.numHosts = 1;
    req.resReq = const_cast<char*>(" ");
    snprintf(req.hostType, sizeof req.hostType, " ");
    std::vector<char*> ptrs;
    for (std::string& n : names)
        ptrs.push_back(n.data());
    req.numNames = static_cast<int32_t>(ptrs.size());
    req.names = ptrs.data();
    std::vector<char> body(65536);
    XDR x;
    xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
    ZEBHeader h;
    initZEBHeader_(&h);
    const bool ok = xdr_decisionReq(&x, &req, &h);
    body.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_TRUE(ok) << "host-information request not encodable";
    return UdpClient::request(ROQ_GET_HOSTINFO, 34, body);
}

class UdpDaemonFixture : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Every load update counts a pass without a heartbeat of the local
        // servers: an earlier test's passes must not mark this one's down.
        resetKservices_();
        forwardMap()["cl2"] = {"127.0.0.2"};
        forwardMap()["cl3"] = {"127.0.0.3"};
        reverseMap()["127.0.0.2"] = "cl2";
        reverseMap()["127.0.0.3"] = "cl3";
        dnsChanged();
        me_ = addServer("h1");
        known_ = addServer("cl2");
        ASSERT_TRUE(me_ && known_);
        myHostPtr = me_;
        ASSERT_EQ(chanInit_(), 0);
        // Peers' TCP listeners (127.0.0.x) take the daemon's port number:
        // hold it for TCP too, or another program's outgoing connection can
        // take the number while this test runs.
        roqSock = -1;
        for (int attempt = 0; attempt < 50 && roqSock < 0; attempt++) {
            tcpHold_ = holdTcpPort(0);
            if (tcpHold_.first < 0)
                continue;
            roqSock = chanServSocketExt_(SOCK_DGRAM, tcpHold_.second, 0, 0);
            if (roqSock < 0) {
                close(tcpHold_.first);
                tcpHold_ = {-1, 0};
            }
        }
        ASSERT_GE(roqSock, 0);
        port_ = tcpHold_.second;
        roqPort = htons(port_);
        ASSERT_EQ(allocUdpBuffer(), 0);
        masterMe = 1;
        masterCandidate = 1;
        roqConfigured = 1;
        announceTcpWaitTime = -1;
    }
    void TearDown() override {
        resetChanLayerForTest_();
        if (tcpHold_.first >= 0)
            close(tcpHold_.first);
        tcpHold_ = {-1, 0};
        roqSock = -1;
        roqPort = 0;
        free(udpBuffer);
        udpBuffer = nullptr;
        resetStartupSettings_();
        resetUdpDispatch_();
        resetPerf_();
        resetRecordedCalls_();
        setValidateHostAnswer_(-1);
        setDesktopWindow_(0, 0);
        resetPeriodic_();
        HostFixture::TearDown();
    }

    // Sends a request from a client and serves it; the reply, if any.
    std::optional<DgramReply> ask(UdpClient& c, int code, int version = 34,
                                  const std::vector<char>& body = {},
                                  const char* to = "127.0.0.1") {
        c.send(code, to, port_, version, body);
        processUdpMsg();
        return c.reply();
    }

    // A bound, not listening, SO_REUSEADDR TCP socket on the port (0: any):
    // listeners with SO_REUSEADDR can still bind the number, outgoing
    // connections cannot draw it. {fd, port}, fd -1 on failure.
    static std::pair<int, uint16_t> holdTcpPort(uint16_t port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd);
            return {-1, 0};
        }
        return {fd, ntohs(a.sin_port)};
    }

    LogCapture log_;
    std::pair<int, uint16_t> tcpHold_{-1, 0};
    hostNode* me_ = nullptr;
    hostNode* known_ = nullptr;
    uint16_t port_ = 0;  // host order
};

}  // namespace testutil
