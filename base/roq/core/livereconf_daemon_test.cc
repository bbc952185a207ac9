// A live host addition to a real master over TCP: the request goes through
// the daemon's dispatch, the reply describes the new host, and the live
// directory holds the changed cluster file beside the backup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/roq/core/testsupport/realdaemon.h"
#include "msg/auth.h"
#include "msg/framing.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "nt/ntclient.h"
#include "tests/support/testutil.h"

namespace {

struct answer {
    int kind = -99;
    std::string text;  // the host's name for kind 0, else the message
};

// One add request for dhost4 from 127.0.0.1, as the user running the test.
answer addDhost4(int port) {
    const char* keys[] = {"hostname", "model", "type", "resources"};
    const char* values[] = {"dhost4", "X64", "NTX64", "(linux)"};
    nqxLiveConf req = {};
    req.action = 3;
    req.object_type = 2;
    req.identity = const_cast<char*>("dhost4");
    req.nParams = 4;
    req.keys = const_cast<char**>(keys);
    req.values = const_cast<char**>(values);
    // The test runs as root on dhost1: the block claims root.
    testutil::EnvVar me("VIRTUAL_HOSTNAME", "dhost1");
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_LIVE_CONF;
    hdr.version = 34;
    hdr.refCode = 5;
    if (!xdr_encodeMsg_ZEB(&x, &req, &hdr, xdrCoder_<&liveConfReqWithAuth_>, 0, nullptr))
        return {};
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    answer a;
    std::vector<char> in;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(buf.size())) {
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            char b[4096];
            ssize_t n;
            if (poll(&p, 1, 5000) <= 0 || (n = recv(fd, b, sizeof b, 0)) <= 0)
                break;
            in.insert(in.end(), b, b + n);
        }
    }
    close(fd);
    if (in.empty())
        return a;
    xdrmem_create(&x, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
    initZEBHeader_(&hdr);
    liveConfReply reply = {};
    if (xdr_ZEBHeader(&x, &hdr) && hdr.refCode == 5 && xdr_liveConfReply(&x, &reply, &hdr)) {
        a.kind = reply.kind;
        if (reply.kind == 0)
            a.text = reply.hostInfo && reply.hostInfo->numHosts == 1
                         ? reply.hostInfo->hostMatrix[0].hostName
                         : "";
        else
            a.text = reply.message ? reply.message : "";
        XDR f;
        xdrmem_create(&f, nullptr, 0, XDR_FREE);
        xdr_liveConfReply(&f, &reply, &hdr);
    }
    xdr_destroy(&x);
    return a;
}

using LiveDaemon = testutil::RealDaemon;

TEST_F(LiveDaemon, MasterAddsAHostAndWritesTheLiveClusterFile) {
    writeFiles("127.0.0.4 dhost4\n");
    const std::string live = logs_.path() + "/live";
    testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(conf_.file("nqx.conf")) +
                                                    "NQX_LIVE_CONFDIR=" + live + "\n");
    const std::string before = testutil::readFile(conf_.file("nqx.cluster.d1"));
    start();
    // Until the daemon has become the master it refuses.
    answer a;
    for (testutil::Deadline d(std::chrono::seconds(30)); !d.passed();) {
        a = addDhost4(port_);
        if (a.kind != -1 || a.text != "Roq encounter with an error during handling the request")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(a.kind, 0) << a.text << log();
    EXPECT_EQ(a.text, "dhost4");
    std::string after = before;
    after.insert(after.find("End Host"), "dhost4\tX64\tNTX64\t1\t(linux)\n");
    EXPECT_EQ(testutil::readFile(live + "/nqx.cluster.d1"), after);
    EXPECT_EQ(testutil::readFile(live + "/nqx.cluster.d1.bak"), before);
    // Known now: a second request is refused.
    a = addDhost4(port_);
    EXPECT_EQ(a.kind, -1);
    EXPECT_EQ(a.text, "Host <dhost4> already exists");
    EXPECT_TRUE(alive());
}

}  // namespace
