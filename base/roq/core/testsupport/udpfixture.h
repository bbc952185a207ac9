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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/roq/conf/startkeys.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/periodic.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/testsupport/udpserve.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/election.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/tcponce.h"
#include "base/roq/load/testhooks.h"
#include "base/roq/serve/permcheck.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace testutil {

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
    size_t room = 65536;
    for (const std::string& n : names)
        room += n.size() + 8;
    std::vector<char> body(room);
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

// Other hosts' daemons as the tests hold them: a socket on each address,
// all on one port, which is the daemons' port (roqPort) while the object
// lives, so that what this daemon sends to the daemon of one of those
// hosts arrives here; with tcpToo also a TCP listener on each address at
// that port.  The daemon's own socket keeps its port.
class PeerDaemons {
  public:
    explicit PeerDaemons(const std::vector<std::string>& addrs, bool tcpToo = false) {
        for (int attempt = 0; attempt < 50 && peers_.empty(); attempt++) {
            std::vector<std::unique_ptr<UdpClient>> got;
            std::vector<int> listeners;
            uint16_t port = 0;
            for (const std::string& a : addrs) {
                auto c = std::make_unique<UdpClient>(a.c_str(), port);
                if (!c->bound())
                    break;
                port = c->port();
                if (tcpToo) {
                    uint16_t same = port;
                    const int l = tcpListener(a.c_str(), &same, 64);
                    if (l < 0)
                        break;
                    listeners.push_back(l);
                }
                got.push_back(std::move(c));
            }
            if (got.size() == addrs.size()) {
                peers_ = std::move(got);
                listeners_ = std::move(listeners);
                addrs_ = addrs;
                saved_ = roqPort;
                setRoqPort(htons(port));
            } else {
                for (int l : listeners)
                    close(l);
            }
        }
    }
    ~PeerDaemons() {
        for (int l : listeners_)
            close(l);
        if (!peers_.empty())
            setRoqPort(saved_);
    }
    PeerDaemons(const PeerDaemons&) = delete;
    PeerDaemons& operator=(const PeerDaemons&) = delete;
    bool ok() const { return !peers_.empty(); }

    // One message as a host's daemon received it.
    struct Received {
        std::string to;  // the host's address
        DgramReply msg;
    };
    // Every datagram waiting now (loopback delivers before the send
    // returns), host by host in the order of the addresses.
    std::vector<Received> take() {
        std::vector<Received> out;
        for (size_t i = 0; i < peers_.size(); i++)
            while (std::optional<DgramReply> r = peers_[i]->reply())
                out.push_back({addrs_[i], *r});
        return out;
    }
    // A master announcement: the host it went to, the master it names and
    // its flags.
    struct Announcement {
        std::string to, master;
        int flags;
    };
    // The master announcements among the datagrams waiting now; the rest
    // are dropped.
    std::vector<Announcement> announcements() {
        std::vector<Announcement> out;
        for (Received& r : take()) {
            if (r.msg.hdr.opCode != ROQ_MASTER_ANN)
                continue;
            masterReg reg = {};
            XDR x;
            xdrmem_create(&x, r.msg.body.data(), static_cast<u_int>(r.msg.body.size()), XDR_DECODE);
            const bool ok = xdr_masterReg(&x, &reg, &r.msg.hdr);
            xdr_destroy(&x);
            free(reg.words);
            if (ok)
                out.push_back({r.to, reg.masterName, reg.flags});
        }
        return out;
    }

    // The next message that came over TCP to the host at addrs[i], read as
    // its daemon reads it, within ms; empty when none came.
    std::vector<char> tcpMessage(size_t i, int ms) {
        const int c = i < listeners_.size() ? acceptWithin(listeners_[i], ms) : -1;
        if (c < 0)
            return {};
        std::vector<char> got = readOneMessage(c, 5000);
        close(c);
        return got;
    }

  private:
    std::vector<std::unique_ptr<UdpClient>> peers_;
    std::vector<int> listeners_;
    std::vector<std::string> addrs_;
    uint16_t saved_ = 0;
};

// A host's daemon as this daemon's probes meet it: a TCP listener on
// addr:port whose thread counts the probes (pings) that come and answers
// each with a reply header (kAnswers, a live daemon), closes the
// connection at once (kCloses, a daemon that is gone) or keeps it
// unanswered (kHolds, a stopped daemon whose kernel still completes the
// handshake).  A probe is counted before it is answered or closed.
class ProbedDaemon {
  public:
    enum Mode { kAnswers, kCloses, kHolds };
    ProbedDaemon(const char* addr, uint16_t port, Mode mode)
        : fd_(tcpListener(addr, &port, 64)), mode_(mode) {
        if (fd_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~ProbedDaemon() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int c : held_)
            close(c);
        if (fd_ >= 0)
            close(fd_);
    }
    ProbedDaemon(const ProbedDaemon&) = delete;
    ProbedDaemon& operator=(const ProbedDaemon&) = delete;
    bool ok() const { return fd_ >= 0; }
    int probes() const { return count_; }

  private:
    void serve() {
        const std::vector<char> reply = UdpClient::request(ROQE_NO_ERR, 34, {});
        while (!stop_) {
            const int c = acceptWithin(fd_, 50);
            if (c < 0)
                continue;
            // Only a probe counts: other messages to the host's daemon
            // port (static information, load) are read and dropped.
            struct pollfd p = {c, POLLIN, 0};
            unsigned char hdr[16];
            const bool ping = poll(&p, 1, 2000) == 1 && read(c, hdr, sizeof hdr) >= 2 &&
                              ((hdr[0] << 8) | hdr[1]) == ROQ_PING;
            if (ping)
                count_++;
            if (ping && mode_ == kHolds) {
                held_.push_back(c);
                continue;
            }
            if (ping && mode_ == kAnswers)
                (void)!write(c, reply.data(), reply.size());
            close(c);
        }
    }
    int fd_ = -1;
    Mode mode_;
    std::atomic<int> count_{0};
    std::atomic<bool> stop_{false};
    std::vector<int> held_;  // the serving thread's
    std::thread thread_;
};

class UdpDaemonFixture : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Every sender starts with its whole share of proof look-ups.
        resetSenderLookups_();
        // Every load update counts a pass without a heartbeat of the local
        // servers: an earlier test's passes must not mark this one's down.
        resetKservices_();
        // The fixture stands hosts outside the cluster on loopback addresses
        // (127.0.0.3 and on), and its scripted resolvers answer at once: the
        // names of senders are had on the spot, as the dispatch's decisions
        // on them are what its tests judge.
        setLoopbackPeersForeign_(true);
        setPeerLookupsInline_(true);
        forwardMap()["cl2"] = {"127.0.0.2"};
        forwardMap()["cl3"] = {"127.0.0.3"};
        reverseMap()["127.0.0.2"] = "cl2";
        reverseMap()["127.0.0.3"] = "cl3";
        dnsChanged();
        me_ = addServer("h1");
        known_ = addServer("cl2");
        ASSERT_TRUE(me_ && known_);
        setMyHostForTest_(me_);
        ASSERT_EQ(chanInit_(), 0);
        // Peers' TCP listeners (127.0.0.x) take the daemon's port number:
        // hold it for TCP too, or another program's outgoing connection can
        // take the number while this test runs.
        setRoqSock(-1);
        for (int attempt = 0; attempt < 50 && roqSock < 0; attempt++) {
            tcpHold_ = holdTcpPort(0);
            if (tcpHold_.first < 0)
                continue;
            setRoqSock(chanServSocketExt_(SOCK_DGRAM, tcpHold_.second, 0, 0));
            if (roqSock < 0) {
                close(tcpHold_.first);
                tcpHold_ = {-1, 0};
            }
        }
        ASSERT_GE(roqSock, 0);
        port_ = tcpHold_.second;
        setRoqPort(htons(port_));
        ASSERT_EQ(allocUdpBuffer(), 0);
        setMasterMe(1);
        roqSettingsForTest_().masterCandidate = 1;
        setRoqConfigured(1);
        roqSettingsForTest_().announceTcpWaitTime = -1;
    }
    void TearDown() override {
        setLoopbackPeersForeign_(false);
        resetSentConnections_();
        resetChanLayerForTest_();
        if (tcpHold_.first >= 0)
            close(tcpHold_.first);
        tcpHold_ = {-1, 0};
        setRoqSock(-1);
        setRoqPeerSock(-1);
        setRoqPort(0);
        resetStartupSettings_();  // frees the UDP buffer too
        resetUdpDispatch_();
        resetStartupPause_();
        resetTcpProofs_();
        resetPerf_();
        resetValidateHost_();
        resetRelays_();
        setDesktopWindow_(0, 0);
        resetPeriodic_();
        resetSenderLookups_();
        HostFixture::TearDown();
    }

    // Sends a request from a client and serves it, with whatever else
    // waits, as the daemon's loop does; the reply, if any.
    std::optional<DgramReply> ask(UdpClient& c, int code, int version = 34,
                                  const std::vector<char>& body = {},
                                  const char* to = "127.0.0.1") {
        c.send(code, to, port_, version, body);
        EXPECT_TRUE(serveUdpWaiting()) << "the request did not arrive";
        serveRelaysFor(5000);
        return c.reply();
    }

    // Runs the loop's relay pass until no exchange with another daemon is
    // out (and no message that wants no answer, nor any wait of the loop's),
    // or for at most ms of real time: a test's frozen clock never ends it.
    static void serveRelaysFor(int ms) {
        const Deadline end{std::chrono::milliseconds(ms)};
        while (relayWaitMs() != -1 && !end.passed()) {
            serveRelays();
            poll(nullptr, 0, 2);
        }
    }

    // Sends a message from c and serves it; with daemonsPort as one from
    // the daemon there: c's port stands for the daemons' port meanwhile (a
    // daemon of another host sends from the port this one listens on).
    void serveFrom(UdpClient& c, int code, const std::vector<char>& body, bool daemonsPort = true) {
        const uint16_t saved = roqPort;
        if (daemonsPort)
            setRoqPort(htons(c.port()));
        c.send(code, "127.0.0.1", port_, 34, body);
        EXPECT_TRUE(serveUdpWaiting()) << "the message did not arrive";
        setRoqPort(saved);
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
