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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/startkeys.h"
#include "base/roq/conf/startvars.h"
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
#include "base/roq/load/relay.h"
#include "base/roq/load/tcponce.h"
#include "base/roq/serve/permcheck.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "tests/support/logcapture.h"
#include "tests/support/udpclient.h"
#include "util/callrecord.h"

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

class UdpDaemonFixture : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Every sender starts with its whole share of proof look-ups.
        resetSenderLookups_();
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
        setMyHostForTest_(me_);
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
        setMasterMe(1);
        roqSettingsForTest_().masterCandidate = 1;
        setRoqConfigured(1);
        roqSettingsForTest_().announceTcpWaitTime = -1;
    }
    void TearDown() override {
        resetSentConnections_();
        resetChanLayerForTest_();
        if (tcpHold_.first >= 0)
            close(tcpHold_.first);
        tcpHold_ = {-1, 0};
        roqSock = -1;
        roqPeerSock = -1;
        roqPort = 0;
        resetStartupSettings_();  // frees the UDP buffer too
        resetUdpDispatch_();
        resetStartupPause_();
        resetPerf_();
        resetRecordedCalls_();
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
    // or for at most ms.
    static void serveRelaysFor(int ms) {
        const int64_t end = pfMonoMs() + ms;
        while (relayWaitMs() != -1 && pfMonoMs() < end) {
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
            roqPort = htons(c.port());
        c.send(code, "127.0.0.1", port_, 34, body);
        EXPECT_TRUE(serveUdpWaiting()) << "the message did not arrive";
        roqPort = saved;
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
