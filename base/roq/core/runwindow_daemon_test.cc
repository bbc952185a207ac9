// A host's run window as long as a host-information reply can carry, and
// one longer: the longer one is refused where the Host section is read,
// by the check (-C) and by the start alike, naming the file, the line and
// the limit, and every host-information request is answered, over UDP
// and over TCP, the list of all hosts included.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "msg/rec_hostinfo.h"
#include "msg/rec_place.h"
#include "msg/records_shared.h"
#include "msg/reqcode.h"
#include "tests/support/testutil.h"

namespace {

// Valid window words, one blank apart (as the reader keeps them),
// filling exactly n characters: words of 10 and of 11 characters.
std::string windowOf(size_t n) {
    const size_t longWords = (n + 1) % 11, shortWords = (n + 1 - 12 * longWords) / 11;
    std::string text;
    for (size_t i = 0; i < shortWords + longWords; i++)
        text +=
            std::string(text.empty() ? "" : " ") + (i < longWords ? "00:00-23:59" : "0:00-23:59");
    return text;
}

// The reply code of a request sent whole on a TCP connection from
// 127.0.0.1; -1 when the daemon closed it or said nothing within waitMs.
int tcpReplyCode(int port, const std::vector<char>& request, int waitMs) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int code = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        std::vector<char> got;
        const auto deadline =
            std::chrono::steady_clock::now() + testutil::scaled(std::chrono::milliseconds(waitMs));
        while (code < 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            const ssize_t k = read(fd, buf, sizeof buf);
            if (k <= 0)
                break;
            got.insert(got.end(), buf, buf + k);
            code = testutil::headerCode(got);
        }
    }
    close(fd);
    return code;
}

// The run window a host-information reply gives dhost2; "<none>" without it.
std::string windowOfDhost2(const testutil::DgramReply& r) {
    std::vector<char> b = r.body;
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    struct shortInfo tables = {};
    hostInfoRec rec = {};
    rec.nameTables = &tables;
    ZEBHeader h = r.hdr;
    std::string out = "<none>";
    if (xdr_hostInfoRec(&x, &rec, &h)) {
        for (int i = 0; i < rec.numHosts; i++)
            if (std::string(rec.hostMatrix[i].hostName) == "dhost2")
                out = rec.hostMatrix[i].windows;
        XDR f;
        xdrmem_create(&f, nullptr, 0, XDR_FREE);
        xdr_hostInfoRec(&f, &rec, &h);
        xdrmem_create(&f, nullptr, 0, XDR_FREE);
        xdr_shortInfo(&f, &tables);
    }
    xdr_destroy(&x);
    return out;
}

class RunWindowDaemon : public testutil::RealDaemon {
  protected:
    // The Host section with dhost2's run window (line 7 of the file).
    void writeWindow(const std::string& window) {
        testutil::writeFile(conf_.file("nqx.cluster.d1"),
                            "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                            "Begin Host\nHOSTNAME model type server RESOURCES RUNWINDOW\n"
                            "dhost1 X64 NTX64 1 (linux) ()\ndhost2 X64 NTX64 1 (linux) (" +
                                window + ")\nEnd Host\n");
    }
    // What the check (-C) as dhost1 writes to its standard error.
    std::string check() {
        const std::string err = logs_.file("check.err");
        unlink(err.c_str());
        pid_t pid = -1;
        std::vector<std::string> args = {testutil::binary(), "-d", conf_.path(), "-C"};
        EXPECT_EQ(testutil::spawnWithOutput(
                      &pid, args,
                      testutil::childEnvironment(
                          {{"VIRTUAL_HOSTNAME", "dhost1"}, {"ROQ_TEST_LOOPBACK_FOREIGN", "1"}}),
                      logs_.file("check.out"), err, O_TRUNC),
                  0);
        int status = 0;
        EXPECT_TRUE(testutil::waitChild(pid, &status, std::chrono::seconds(120)));
        return testutil::readFile(err);
    }
};

TEST_F(RunWindowDaemon, AWindowLongerThanTheReplyCarriesIsRefusedAndEveryRequestAnswered) {
    struct Row {
        const char* what;
        size_t length;
        bool refused;
    } rows[] = {
        {"a window of 719 characters", 719, true},
        {"a window of 511 characters, the most a reply carries", 511, false},
    };
    const std::string where = conf_.file("nqx.cluster.d1") + "(7)";
    const std::string refusal = "Run window of host dhost2 is";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string window = windowOf(r.length);
        ASSERT_EQ(window.size(), r.length);
        writeWindow(window);

        const std::string checked = check();
        if (r.refused) {
            EXPECT_NE(checked.find(where), std::string::npos) << checked;
            EXPECT_NE(checked.find(refusal), std::string::npos) << checked;
            EXPECT_NE(checked.find("carries at most 511"), std::string::npos) << checked;
        } else {
            EXPECT_EQ(checked.find(refusal), std::string::npos) << checked;
        }

        const size_t logFrom = log().size();
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string started = log().substr(logFrom);
        EXPECT_EQ(started.find(where + ": Run window") != std::string::npos, r.refused) << started;

        // The host asked by name and every eligible host, over UDP; the
        // list of all hosts over TCP.
        for (int selection : {DECISION_FROM_NAMES, DECISION_ALL_ELIGIBLE}) {
            testutil::DecisionAsk ask;
            ask.names = {"dhost1"};  // the requester's slot
            if (selection == DECISION_FROM_NAMES)
                ask.names.push_back("dhost2");
            ask.numHosts = 0;
            ask.selection = selection;
            testutil::UdpClient c("127.0.0.1");
            c.send(ROQ_GET_HOSTINFO, "127.0.0.1", static_cast<uint16_t>(port_), 34,
                   testutil::decisionBody(ask));
            auto rep = awaitReply(c, 3000);
            ASSERT_TRUE(rep) << "no answer, selection " << selection;
            EXPECT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
            if (selection == DECISION_FROM_NAMES) {
                EXPECT_EQ(windowOfDhost2(*rep), r.refused ? "-" : window);
            }
        }
        EXPECT_EQ(tcpReplyCode(port_, testutil::UdpClient::request(ROQ_GET_ALLHOSTS, 34, {}), 3000),
                  ROQE_NO_ERR);
        stop();
    }
}

}  // namespace
