// One-message TCP sends between two daemons of one host.  The receiver is
// the real daemon as dhost1, the master of cluster d1 in TCP mode; the
// sender is dhost2 as its daemon sends: this process runs the daemon's own
// senders from a reserved port and serves what they hold as the loop
// does.  Both addresses are this host's, in a network namespace the test
// makes (two daemons of one cluster cannot share one: each binds the
// cluster's port on every address).  The daemon proves a sender of this
// host by the kernel's owner of the live socket, so the message is
// believed when the sender holds the connection until the daemon has
// served it, and refused when the sender closed at once - also when the
// daemon was too busy to read it before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/statinfo.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/tcponce.h"
#include "base/roq/load/testhooks.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/hostquery.h"
#include "msg/initenv.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/sockset.h"
#include "tests/support/netns.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;

const char kDhost1[] = "10.201.7.1";
const char kDhost2[] = "10.201.7.2";

// A whole message: the header (its length the body's) and the body the
// coder writes.
std::vector<char> encode(int code, const std::function<bool(XDR*, ZEBHeader*)>& body) {
    std::vector<char> m(8192);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(code);
    XDR x;
    xdrmem_create(&x, m.data(), static_cast<u_int>(m.size()), XDR_ENCODE);
    xdr_setpos(&x, static_cast<u_int>(getHdrSize_()));
    const bool ok = body(&x, &hdr);
    const int size = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_TRUE(ok) << "message " << code << " not encodable";
    hdr.length = size - getHdrSize_();
    xdrmem_create(&x, m.data(), static_cast<u_int>(getHdrSize_()), XDR_ENCODE);
    EXPECT_TRUE(xdr_ZEBHeader(&x, &hdr));
    xdr_destroy(&x);
    m.resize(static_cast<size_t>(size));
    return m;
}

class LocalDaemonSends : public testutil::RealDaemon {
  protected:
    void SetUp() override {
        // This thread, and the daemon it starts, in a namespace of their
        // own with both hosts' addresses.
        netns_.emplace("ip addr add " + std::string(kDhost1) + "/32 dev lo && ip addr add " +
                       kDhost2 + "/32 dev lo");
        if (!netns_->ok())
            ROQ_SKIP_OR_FAIL() << netns_->why();
        RealDaemon::SetUp();
        if (HasFatalFailure())
            return;
        testutil::writeFile(conf_.file("hosts"), std::string(kDhost1) + " dhost1\n" + kDhost2 +
                                                     " dhost2\n127.0.0.3 dhost3\n");
        testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(conf_.file("nqx.conf")) +
                                                        "NQX_ANNOUNCE_MASTER_TCP_WAITTIME=0\n"
                                                        "NQX_DEBUG_ROQ=\"LC_TRACE\"\n");
        ASSERT_NO_FATAL_FAILURE(start("dhost1"));
        // This process asks as a client of dhost1 too.
        testutil::writeFile(reg_.file("registry"), "");
        pfRegistrySetPath(reg_.file("registry").c_str());
        vars_.push_back(std::make_unique<testutil::EnvVar>("NQX_ENVDIR", conf_.path().c_str()));
        vars_.push_back(std::make_unique<testutil::EnvVar>("VIRTUAL_HOSTNAME", "dhost1"));
        ASSERT_EQ(initenv_(nullptr, nullptr), 0);
        // The daemon listens on every address: reached at dhost2's, the
        // connection leaves from dhost2's.
        daemon_ = testutil::v4(kDhost2);
        reinterpret_cast<sockaddr_in*>(&daemon_)->sin_port = htons(static_cast<uint16_t>(port_));
    }
    void TearDown() override {
        resetSentConnections_();
        resetChanLayerForTest_();
        RealDaemon::TearDown();
        if (netns_) {
            EXPECT_TRUE(netns_->restore());
        }
    }

    std::string log() const { return RealDaemon::log("dhost1"); }
    bool logShows(const std::string& what, size_t from) const {
        for (testutil::Deadline d(10s); !d.passed();) {
            const std::string text = log();
            if (text.size() > from && text.find(what, from) != std::string::npos)
                return true;
            usleep(20000);
        }
        return false;
    }

    // dhost2's facts as its daemon sends them, with maxMem as given.
    std::vector<char> staticInformation(int maxMem) const {
        return encode(ROQ_CONF_INFO, [&](XDR* x, ZEBHeader* hdr) {
            statInfo si = {};
            si.maxCpus = 2;
            si.maxMem = maxMem;
            si.port = htons(static_cast<uint16_t>(port_));
            si.cpuFactor = 1.0f;
            snprintf(si.hostType, sizeof si.hostType, "%s", "NTX64");
            snprintf(si.hostArch, sizeof si.hostArch, "%s", "EM64T_2400_IntelRXeon");
            int noTree = 0;
            return xdr_statInfo(x, &si, hdr) && xdr_int(x, &noTree);
        });
    }
    // dhost2 announcing itself as the master of d1.
    std::vector<char> announcement() const {
        return encode(ROQ_MASTER_ANN, [&](XDR* x, ZEBHeader* hdr) {
            masterReg reg = {};
            snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "d1");
            snprintf(reg.masterName, sizeof reg.masterName, "%s", "dhost2");
            reg.portno = htons(static_cast<uint16_t>(port_));
            return xdr_masterReg(x, &reg, hdr) && xdr_masterRegExt(x, &reg, hdr);
        });
    }

    // A load update of a kind the daemon does not know: it says so once it
    // believes the sender.
    static std::vector<char> loadUpdate() {
        return encode(ROQ_LOAD_UPD, [](XDR* x, ZEBHeader*) {
            enum_t kind = 1;
            return xdr_enum(x, &kind) != 0;
        });
    }

    // The message from a reserved port of dhost2, the connection closed
    // as soon as it is written.
    bool sendAndClose(const std::vector<char>& m) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage from = testutil::v4(kDhost2);
        bool bound = false;
        for (int port = 1023; port >= 512 && !bound; port--) {
            reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(static_cast<uint16_t>(port));
            bound = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(sockaddr_in)) == 0;
        }
        const bool sent =
            bound && connect(fd, reinterpret_cast<sockaddr*>(&daemon_), sizeof(sockaddr_in)) == 0 &&
            write(fd, m.data(), m.size()) == static_cast<ssize_t>(m.size());
        close(fd);
        return sent;
    }

    // Runs send while the daemon is stopped, so that it reads the message
    // only once the sender has done all it does before the loop's next
    // wait.
    void whileStopped(const std::function<void()>& send) {
        ASSERT_EQ(kill(pid_, SIGSTOP), 0);
        send();
        ASSERT_EQ(kill(pid_, SIGCONT), 0);
    }

    // The sends started moved on as the daemon's loop moves them, until
    // each is written (the stopped daemon's kernel takes the connection).
    static void settleSends() {
        for (testutil::Deadline d(10s); relayWaitMs() != -1 && !d.passed();) {
            serveRelays();
            usleep(1000);
        }
    }

    // The held connections served as the daemon's loop serves them, until
    // none is left.  This process's clock stands still meanwhile, so that
    // none reaches the hold's bound: each is let go because the daemon
    // closed it once served.
    static void serveHeld() {
        pfClockSet(pfTime(), pfMonoMs());
        for (testutil::Deadline d(10s); heldSentConnections_() > 0 && !d.passed();) {
            sockSet set;
            sockSetZero(&set);
            const int ms = sentConnectionsWatch(&set, pfMonoMs());
            struct timeval tv = {0, (ms < 0 || ms > 100 ? 100 : ms) * 1000};
            pfSelect(0, &set, nullptr, nullptr, &tv);
            sentConnectionsServe(pfMonoMs());
        }
        pfClockReal();
    }

    // dhost2's maximum memory as the master answers it; -1 when it does
    // not.
    static int maxMemOfDhost2() {
        char name[] = "dhost2";
        char* names[] = {name};
        int count = 0;
        nqHostInfo* info = nq_gethostinfo(nullptr, &count, names, 1, 0);
        return info != nullptr && count == 1 ? info->maxMem : -1;
    }

    testutil::TempDir reg_;
    std::vector<std::unique_ptr<testutil::EnvVar>> vars_;
    sockaddr_storage daemon_ = {};
    std::optional<testutil::ThreadNetns> netns_;
};

TEST_F(LocalDaemonSends, StaticInformationOverTcp) {
    // Closed at once: refused, the record left as it was.
    size_t from = log().size();
    whileStopped([&] { EXPECT_TRUE(sendAndClose(staticInformation(1111))); });
    EXPECT_TRUE(logShows("rcvConfInfo: static information from <", from)) << log();
    EXPECT_NE(log().find(" dropped: not a daemon of the cluster", from), std::string::npos);
    EXPECT_NE(maxMemOfDhost2(), 1111);

    // The daemon's sender holds the connection: believed and applied.
    from = log().size();
    whileStopped([&] {
        const std::vector<char> m = staticInformation(2222);
        EXPECT_EQ(
            sendOnceOverTcp("sndConfInfo", &daemon_, m.data(), static_cast<int>(m.size()), true),
            0);
        settleSends();
        EXPECT_EQ(heldSentConnections_(), 1);
    });
    serveHeld();
    EXPECT_EQ(heldSentConnections_(), 0);
    EXPECT_EQ(maxMemOfDhost2(), 2222) << log();
    EXPECT_EQ(log().find("static information from <", from), std::string::npos) << log();
    // The change reaches the load reply's counter; the refused one did not.
    EXPECT_NE(log().find("processMsg: received roq updates 1, increase counter to notify morv"),
              std::string::npos)
        << log();
}

TEST_F(LocalDaemonSends, MasterAnnouncementInTcpMode) {
    // dhost2 is no master candidate: an announcement it is believed to
    // have sent is answered "not accepted".
    const std::string believed = "masterRegister: Host <dhost2> is trying to take over master ROQ";
    size_t from = log().size();
    whileStopped([&] { EXPECT_TRUE(sendAndClose(announcement())); });
    EXPECT_TRUE(logShows("masterRegister: master announcement from <", from)) << log();
    EXPECT_NE(log().find(" dropped: not a daemon of the cluster", from), std::string::npos);
    EXPECT_EQ(log().find(believed, from), std::string::npos) << log();

    from = log().size();
    hostNode dhost1 = {};
    char name[] = "dhost1";
    dhost1.hostName = name;
    dhost1.statInfo.port = htons(static_cast<uint16_t>(port_));
    whileStopped([&] {
        const std::vector<char> m = announcement();
        EXPECT_EQ(announceToHostTcp(&dhost1, m.data(), static_cast<int>(m.size()),
                                    reinterpret_cast<sockaddr*>(&daemon_)),
                  0);
        settleSends();
        EXPECT_EQ(heldSentConnections_(), 1);
    });
    serveHeld();
    EXPECT_EQ(heldSentConnections_(), 0);
    EXPECT_TRUE(logShows(believed, from)) << log();
    EXPECT_EQ(log().find("master announcement from <", from), std::string::npos) << log();
}

// A load update from the daemon's sender (in TCP mode a slave sends its
// load so) is believed; one whose connection closed at once is not.
TEST_F(LocalDaemonSends, LoadUpdateInTcpMode) {
    const std::string believed = "rcvLoad: Invalide load type (1) from host <";
    size_t from = log().size();
    whileStopped([&] { EXPECT_TRUE(sendAndClose(loadUpdate())); });
    EXPECT_TRUE(logShows("rcvLoad: load update from <", from)) << log();
    EXPECT_EQ(log().find(believed, from), std::string::npos) << log();

    from = log().size();
    whileStopped([&] {
        const std::vector<char> m = loadUpdate();
        EXPECT_EQ(
            sendOnceOverTcp("sendLoad", &daemon_, m.data(), static_cast<int>(m.size()), false), 0);
        settleSends();
        EXPECT_EQ(heldSentConnections_(), 1);
    });
    serveHeld();
    EXPECT_EQ(heldSentConnections_(), 0);
    EXPECT_TRUE(logShows(believed, from)) << log();
}

}  // namespace
