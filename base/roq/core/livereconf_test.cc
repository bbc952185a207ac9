// The live request over a real TCP connection to a master in this process:
// a host added to the running cluster and to the written cluster file, the
// refusals, and a new master that re-creates the hosts of the live copy it
// does not know.
#include "base/roq/core/livereconf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/election.h"
#include "liveconf/linelisten.h"
#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "liveconf/roqinit.h"
#include "msg/auth.h"
#include "msg/framing.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "tests/support/testutil.h"

namespace {

using testutil::forwardMap;
using testutil::reverseMap;

const char kCluster[] =
    "# c1\n"
    "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n"
    "Begin Host\n"
    "HOSTNAME  model  type   server  r1m  mem  swp  RESOURCES\n"
    "h1        X64    NTX64  1       ()   ()   ()   (linux)\n"
    "cl2       X64    NTX64  1       ()   ()   ()   ()\n"
    "End Host\n";

struct liveAnswer {
    int kind = -99;
    std::string message;
    std::string hostName;
};

struct params {
    std::vector<std::pair<std::string, std::string>> pairs;
};

class LiveReconf : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        // The master's own host is also 127.0.0.1.
        forwardMap()["h1"] = {"10.0.0.100", "127.0.0.1"};
        reverseMap()["127.0.0.1"] = "h1";
        dnsChanged();
        LiC_resetLineLists_();
        live_ = dir_.path() + "/live";
        clusterPath_ = dir_.file("nqx.cluster.c1");
        setRoq(RQP_NQX_LIVE_CONFDIR, live_.c_str());
        mirror(kCluster);
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listen_, 4), 0);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        listenPort_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        close(listen_);
        setRoq(RQP_NQX_LIVE_CONFDIR, nullptr);
        LiC_resetLineLists_();
        UdpDaemonFixture::TearDown();
    }

    void mirror(const std::string& text) {
        testutil::writeFile(clusterPath_, text);
        LiC_setLiveClusterPath(clusterPath_.c_str());
        LiC_roqInit(roqParams[RQP_NQX_LIVE_CONFDIR].value, 1, 0, "nqx.cluster.c1");
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, text.substr(start, nl - start).c_str(), 1);
            start = nl + 1;
        }
        LiC_lineListenerEnd(LIC_CLUSTER_LINE_LIST);
    }

    static std::vector<char> request(int action, int type, const char* identity, const params& p,
                                     int uid = 0) {
        std::vector<char*> keys, values;
        for (auto& [k, v] : p.pairs) {
            keys.push_back(const_cast<char*>(k.c_str()));
            values.push_back(const_cast<char*>(v.c_str()));
        }
        nqxLiveConf req = {};
        req.action = action;
        req.object_type = type;
        req.identity = const_cast<char*>(identity);
        req.nParams = static_cast<int32_t>(keys.size());
        req.keys = keys.data();
        req.values = values.data();
        nqxAuth auth = {};
        auth.uid = uid;
        snprintf(auth.userName, sizeof auth.userName, "%s", uid == 0 ? "root" : "nobody");
        std::vector<char> buf(8192);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        hdr.opCode = ROQ_LIVE_CONF;
        hdr.version = 34;
        hdr.refCode = 77;
        EXPECT_TRUE(xdr_encodeMsg_ZEB(&x, &req, &hdr, xdrCoder_<&xdr_nqxLiveConf>, 0, &auth));
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return buf;
    }

    // Connects from the address (in a child as user uid when given), sends
    // the bytes, serves them with the handler and reads the answer.
    liveAnswer serve(const std::vector<char>& bytes, const char* from = "127.0.0.1",
                     int childUid = -1) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = -1;
        int client = -1;
        auto connectAndSend = [&]() -> int {
            const int fd = testutil::connectFrom(from, listenPort_);
            if (fd >= 0 && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(bytes.size())) {
                close(fd);
                return -1;
            }
            return fd;
        };
        if (childUid >= 0) {
            pid = fork();
            if (pid == 0) {
                if (setgid(static_cast<gid_t>(childUid)) != 0 ||
                    setuid(static_cast<uid_t>(childUid)) != 0)
                    _exit(3);
                int fd = connectAndSend();
                // Relay the answer to the parent.
                std::vector<char> got(65536);
                ssize_t total = 0, n;
                while ((n = recv(fd, got.data() + total, got.size() - total, 0)) > 0)
                    total += n;
                if (::write(fds[1], got.data(), static_cast<size_t>(total)) != total)
                    _exit(4);
                _exit(0);
            }
        } else {
            client = connectAndSend();
            EXPECT_GE(client, 0);
        }
        close(fds[1]);
        sockaddr_in peer = {};
        socklen_t len = sizeof peer;
        int fd = accept(listen_, reinterpret_cast<sockaddr*>(&peer), &len);
        EXPECT_GE(fd, 0);
        int chan = chanOpenSock_(fd, 0);
        EXPECT_GE(chan, 0);
        std::vector<char> in(bytes.size());
        size_t have = 0;
        while (have < in.size()) {
            ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        XDR x;
        xdrmem_create(&x, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        EXPECT_TRUE(xdr_ZEBHeader(&x, &hdr));
        LiC_liveReconfReq(&x, reinterpret_cast<sockaddr*>(&peer), &hdr, chan);
        xdr_destroy(&x);
        chanClose_(chan);

        std::vector<char> out;
        if (childUid >= 0) {
            char b[4096];
            ssize_t n;
            while ((n = read(fds[0], b, sizeof b)) > 0)
                out.insert(out.end(), b, b + n);
            int status;
            waitpid(pid, &status, 0);
        } else {
            char b[4096];
            ssize_t n;
            while ((n = recv(client, b, sizeof b, 0)) > 0)
                out.insert(out.end(), b, b + n);
            close(client);
        }
        close(fds[0]);
        return decode(out);
    }

    static liveAnswer decode(std::vector<char>& out) {
        liveAnswer a;
        if (out.empty())
            return a;
        XDR x;
        xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_DECODE);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        liveConfReply reply = {};
        if (xdr_ZEBHeader(&x, &hdr) && hdr.opCode == 1 && hdr.refCode == 77 &&
            xdr_liveConfReply(&x, &reply, &hdr)) {
            a.kind = reply.kind;
            if (reply.kind == 0 && reply.hostInfo && reply.hostInfo->numHosts == 1)
                a.hostName = reply.hostInfo->hostMatrix[0].hostName;
            else if (reply.message)
                a.message = reply.message;
            XDR f;
            xdrmem_create(&f, nullptr, 0, XDR_FREE);
            xdr_liveConfReply(&f, &reply, &hdr);
        }
        xdr_destroy(&x);
        return a;
    }

    std::string written() const { return testutil::readFile(live_ + "/nqx.cluster.c1"); }

    std::string live_, clusterPath_;
    int listen_ = -1;
    uint16_t listenPort_ = 0;
};

const params kHostD = {
    {{"hostname", "hostd"}, {"model", "X64"}, {"type", "NTX64"}, {"resources", "(linux)"}}};

TEST_F(LiveReconf, AddsAHostToTheClusterAndTheFile) {
    liveAnswer a = serve(request(LIC_ACTION_CREATE, LIC_OBJECT_HOST, "hostd", kHostD));
    EXPECT_EQ(a.kind, 0) << a.message;
    EXPECT_EQ(a.hostName, "hostd");
    EXPECT_NE(findHostNodeInList(myClusterPtr->hostList, "hostd"), nullptr);
    EXPECT_EQ(written(),
              std::string(kCluster).replace(std::string(kCluster).find("End Host"), 0,
                                            "hostd\tX64\tNTX64\t1\t()\t()\t()\t(linux)\n"));
    EXPECT_EQ(testutil::readFile(live_ + "/nqx.cluster.c1.bak"), kCluster);

    // The written copy is guarded: a second host passes the sums, a hand
    // edit then refuses everything with state 8.
    a = serve(request(LIC_ACTION_CREATE, LIC_OBJECT_HOST, "hoste", {{{"model", "PC"}}}));
    EXPECT_EQ(a.kind, 0) << a.message;
    EXPECT_NE(written().find("hoste\tPC\t!\t1\t()\t()\t()\t()\n"), std::string::npos);
    testutil::writeFile(live_ + "/nqx.cluster.c1", written() + "# edited\n");
    forwardMap()["hostf"] = {"10.0.0.6"};
    dnsChanged();
    a = serve(request(LIC_ACTION_CREATE, LIC_OBJECT_HOST, "hostf", {}));
    EXPECT_EQ(a.kind, LIC_PS_MANUAL_CHANGE);
    EXPECT_EQ(a.message,
              "Live reconfiguration disabled due to manual change in configuration "
              "file <" +
                  live_ +
                  "/nqx.cluster.c1>.\nYou must run nqadmin roqrestart or nqadmin "
                  "reconfig to use oconf.");
    EXPECT_EQ(findHostNodeInList(myClusterPtr->hostList, "hostf"), nullptr);
}

TEST_F(LiveReconf, Refusals) {
    const std::string generic = "Roq encounter with an error during handling the request";
    struct refusal {
        const char* what;
        std::vector<char> bytes;
        const char* from;
        int kind;
        std::string message;
    } rows[] = {
        {"another host", request(3, 2, "hostd", kHostD), "127.0.0.2", -1, "Permission denied"},
        {"a host that exists", request(3, 2, "cl2", kHostD), "127.0.0.1", -1,
         "Host <cl2> already exists"},
        {"a name that does not resolve", request(3, 2, "nosuch", kHostD), "127.0.0.1", -1,
         "<nosuch> is not a valid host name"},
        {"an update of a host", request(2, 2, "hostd", kHostD), "127.0.0.1", -1, generic},
        {"a comment sign", request(3, 2, "hostd", {{{"model", "X64#x"}}}), "127.0.0.1", -1,
         generic},
        {"a line break", request(3, 2, "hostd", {{{"resources", "(a)\nBegin"}}}), "127.0.0.1", -1,
         generic},
        {"an open bracket", request(3, 2, "hostd", {{{"resources", "(linux"}}}), "127.0.0.1", -1,
         generic},
    };
    for (refusal& r : rows) {
        liveAnswer a = serve(r.bytes, r.from);
        EXPECT_EQ(a.kind, r.kind) << r.what;
        EXPECT_EQ(a.message, r.message) << r.what;
    }
    EXPECT_EQ(findHostNodeInList(myClusterPtr->hostList, "hostd"), nullptr);
    EXPECT_EQ(access((live_ + "/nqx.cluster.c1").c_str(), F_OK), -1);

    // Another object type changes nothing and answers with the host.
    liveAnswer a = serve(request(3, LIC_OBJECT_RESOURCEMAP, "cl2", kHostD));
    EXPECT_EQ(a.kind, 0);
    EXPECT_EQ(a.hostName, "cl2");

    // A claim of root from a socket of another user.
    a = serve(request(3, 2, "hostd", kHostD, 0), "127.0.0.1", 65534);
    EXPECT_EQ(a.kind, -1);
    EXPECT_EQ(a.message, "Permission denied");

    // Not the master.
    setMasterMe(0);
    a = serve(request(3, 2, "hostd", kHostD));
    EXPECT_EQ(a.message, generic);
    setMasterMe(1);
    EXPECT_EQ(findHostNodeInList(myClusterPtr->hostList, "hostd"), nullptr);
}

TEST_F(LiveReconf, WithoutLiveDirectoryEveryRequestIsRefused) {
    setRoq(RQP_NQX_LIVE_CONFDIR, nullptr);
    mirror(kCluster);
    liveAnswer a = serve(request(3, 2, "hostd", kHostD));
    EXPECT_EQ(a.kind, LIC_PS_NO_CONFDIR);
    EXPECT_EQ(a.message,
              "Live reconfiguration disabled because NQX_LIVE_CONFDIR parameter is not defined in "
              "nqx.conf.\nYou must configure NQX_LIVE_CONFDIR and run nqadmin roqrestart or "
              "nqadmin reconfig to use oconf.");
}

TEST_F(LiveReconf, NewMasterCreatesOnlyUnknownHosts) {
    hostNode* before = findHostNodeInList(myClusterPtr->hostList, "cl2");
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(mkdir(live_.c_str(), 0755), 0);
    const std::string copy = std::string(kCluster).replace(
        std::string(kCluster).find("End Host"), 0,
        "hoste     PC     NTX64  1       ()   ()   ()   ()\nnosuch X64 NTX64 1 () () () ()\n");
    testutil::writeFile(live_ + "/nqx.cluster.c1", copy);
    LiC_reloadClusterFile4NewMaster();
    EXPECT_EQ(findHostNodeInList(myClusterPtr->hostList, "cl2"), before);
    hostNode* e = findHostNodeInList(myClusterPtr->hostList, "hoste");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(findHostNodeInList(myClusterPtr->hostList, "nosuch"), nullptr);
    // The mirror is now the live copy's.
    EXPECT_EQ(LiC_filePath("nqx.cluster.c1"), live_ + "/nqx.cluster.c1");
    EXPECT_NE(LiC_findEntryFromHashTbl(LIC_OBJECT_HOST, "hoste"), nullptr);
}

}  // namespace
