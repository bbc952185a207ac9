// The reload notice a candidate sends after it changed the password file:
// a store served by the daemon core in this process reaches the other
// candidate (a real TCP listener on cl2's address) as request 30 with an
// authentication block, sent and answered through the loop; this host and
// unavailable candidates are skipped.
#include "base/roq/core/passwdreq.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "cred/aesconf.h"
#include "cred/passwdclient.h"
#include "cred/passwdtab.h"
#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/header.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "nt/localacct.h"
#include "tests/support/daemonproc.h"
#include "tests/support/testutil.h"
#include "util/errors.h"

namespace {

using testutil::UdpClient;

// The other candidate, on a connection as another host's daemon takes what
// only root may send: answers every request with reply code 1 and keeps
// the codes and user names it saw.
class Candidate {
  public:
    explicit Candidate(const char* addr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Candidate() {
        join();
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t port() const { return port_; }
    void serve(int count) {
        stop_ = false;
        thread_ = std::thread([this, count] {
            for (int n = 0; n < count && !stop_;) {
                pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 5) != 1)
                    continue;
                const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0)
                    continue;
                n++;
                takeOne(conn);
                close(conn);
            }
        });
    }
    void join() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<int> codes_;
    std::vector<std::string> users_;

  private:
    static bool readAll(int fd, char* buf, size_t len) {
        for (size_t got = 0; got < len;) {
            const ssize_t n = read(fd, buf + got, len - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    void takeOne(int conn) {
        std::vector<char> head(static_cast<size_t>(getHdrSize_()));
        ZEBHeader h;
        if (!readAll(conn, head.data(), head.size()) || !decodeZEBHeader_(head.data(), &h) ||
            h.length < 0 || h.length > 65536)
            return;
        std::vector<char> body(static_cast<size_t>(h.length));
        if (!readAll(conn, body.data(), body.size()))
            return;
        codes_.push_back(h.opCode);
        XDR x;
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        nqxAuth a;
        memset(&a, 0, sizeof a);
        if (xdr_nqxAuth(&x, &a, &h))
            users_.push_back(a.userName);
        free(a.cred);
        xdr_destroy(&x);
        std::vector<char> buf(64);
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        ZEBHeader reply;
        initZEBHeader_(&reply);
        reply.opCode = 1;
        reply.refCode = h.refCode;
        xdr_ZEBHeader(&x, &reply);
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        (void)!write(conn, buf.data(), buf.size());
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

class PasswdNotice : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        resetMasterCandHosts_();
        resetPasswordTable_();
        resetPasswordCipher_();
        testutil::setParam(NQP_NQX_PASSWD_DIR, dir_.path().c_str());
        testutil::setParam(NQP_NQX_ROQ_PORT, std::to_string(cl2_.port()).c_str());
        // cl2's daemon listens there.
        known_->statInfo.port = htons(cl2_.port());
        testutil::setParam(NQP_NQX_API_RECVTIMEOUT, "1");
        testutil::setParam(NQP_NQX_API_CONNTIMEOUT, "1");
        resetRoqClientForTest_();
        testutil::writeTestPamService(pam_.path(), "pass=right");
        setPamConfDir_(pam_.path().c_str());
    }
    void TearDown() override {
        cl2_.join();
        setPamConfDir_(nullptr);
        for (int row : {NQP_NQX_PASSWD_DIR, NQP_NQX_ROQ_PORT, NQP_NQX_API_RECVTIMEOUT,
                        NQP_NQX_API_CONNTIMEOUT})
            testutil::setParam(row, nullptr);
        resetRoqClientForTest_();
        resetMasterCandHosts_();
        resetPasswordTable_();
        UdpDaemonFixture::TearDown();
    }
    static std::vector<char> setBody(const std::string& user, const std::string& text) {
        std::string name = user, b0(64, '\0'), b1(64, '\0');
        b0.replace(0, text.size(), text);
        b1.replace(0, text.size(), text);
        passwdReq req{&name[0], &b0[0], &b1[0]};
        std::vector<char> b(1024);
        XDR x;
        xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_ENCODE);
        xdr_passwdReq(&x, &req);
        b.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return b;
    }

    static void masterList(const char* value) {
        testutil::setParam(NQP_NQX_MASTER_LIST, value);
        testutil::setParam(NQP_ZEB_MASTER_LIST, value);
        resetMasterCandHosts_();
    }

    testutil::TempDir dir_, pam_;
    Candidate cl2_{"127.0.0.2"};
};

TEST_F(PasswdNotice, StoreNotifiesTheOtherCandidates) {
    masterList("cl2 h1");
    known_->status[0] &= ~HOST_STAT_UNAVAIL;
    testutil::writeFile(dir_.file("passwd.nqxuser"), "");
    cl2_.serve(1);
    char* text = encryptPassNQX("right");
    auto rootClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(rootClient);
    UdpClient& client = *rootClient;
    auto r = ask(client, ROQ_SET_PASSWD, 34, setBody("root", text));
    free(text);
    // The worker checks and stores, the loop answers (here the test, as
    // the loop does at each pass); the main thread tells the other
    // candidates at its next periodic pass.  The wait is long: on a busy
    // machine the worker's check took more than 5 s.
    for (testutil::Deadline d(std::chrono::seconds(60)); !r && !d.passed(); r = client.reply()) {
        usleep(10000);
        servePasswdAnswers();
    }
    // The notice is sent and answered through the loop.
    sendPasswdNotice();
    serveRelaysFor(5000);
    cl2_.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hdr.opCode, 1);
    EXPECT_EQ(cl2_.codes_, std::vector<int>{ROQ_RELOAD_PASSWD});
    EXPECT_EQ(cl2_.users_, std::vector<std::string>{"root"});
    EXPECT_EQ(testutil::readFile(dir_.file("passwd.nqxuser")).size(), 128u);
}

TEST_F(PasswdNotice, UnavailableCandidatesAndThisHostAreSkipped) {
    masterList("h1");
    EXPECT_EQ(notifyPasswdReload(), 0);  // nobody else to tell
    masterList("cl2 h1");
    known_->status[0] |= HOST_STAT_UNAVAIL;
    cl2_.serve(1);
    EXPECT_EQ(notifyPasswdReload(), 0);
    EXPECT_EQ(relaysOut(), 0);
    known_->status[0] &= ~HOST_STAT_UNAVAIL;
    EXPECT_EQ(notifyPasswdReload(), 0);
    serveRelaysFor(5000);
    cl2_.join();
    EXPECT_EQ(cl2_.codes_, std::vector<int>{ROQ_RELOAD_PASSWD});
    masterList(nullptr);
    EXPECT_EQ(notifyPasswdReload(), -1);
}

// Without a master list no client call claims success: a check that
// nobody made is a failure, not an accepted password.
TEST_F(PasswdNotice, ClientCallsWithoutAMasterListFail) {
    masterList(nullptr);
    char* text = encryptPassNQX("right");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(checkPassword("root", text), NQE_BAD_ENV);
    EXPECT_EQ(nqerrno, NQE_BAD_ENV);
    nqerrno = 0;
    EXPECT_EQ(updatePassword("root", text, text), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ENV);
    EXPECT_EQ(removePassword("root"), -1);
    EXPECT_EQ(getPassword("root"), nullptr);
    free(text);
}

}  // namespace
