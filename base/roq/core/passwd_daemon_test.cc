// The password requests against the real daemon on loopback, with a
// fixture password file and the test PAM module in place of the system's
// (the daemon runs in a mount namespace whose /etc/pam.d is the test's).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/realdaemon.h"
#include "cred/aesconf.h"
#include "msg/auth.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"

namespace {

using testutil::DgramReply;
using testutil::UdpClient;

std::string rec(const std::string& name, const std::string& text) {
    std::string r(128, '\0');
    r.replace(0, name.size(), name);
    r.replace(64, text.size(), text);
    return r;
}

std::string cipherText(const char* password) {
    char* t = encryptPassword(password);
    std::string s = t;
    free(t);
    return s;
}

std::vector<char> encode(const std::function<int(XDR*)>& coder) {
    std::vector<char> b(4096);
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_ENCODE);
    EXPECT_TRUE(coder(&x));
    b.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return b;
}

std::vector<char> passwdBody(const std::string& user, const std::string& text) {
    std::string name = user, b0(64, '\0'), b1(64, '\0');
    b0.replace(0, text.size(), text);
    b1.replace(0, text.size(), text);
    passwdReq req{&name[0], &b0[0], &b1[0]};
    return encode([&](XDR* x) { return xdr_passwdReq(x, &req); });
}

nqxAuth rootAuth() {
    nqxAuth a;
    memset(&a, 0, sizeof a);
    strcpy(a.userName, "root");
    a.kind = 5;
    return a;
}

std::vector<char> removeBody(const std::string& user) {
    std::vector<char> b = passwdBody(user, "");
    nqxAuth a = rootAuth();
    ZEBHeader h;
    initZEBHeader_(&h);
    std::vector<char> auth = encode([&](XDR* x) { return xdr_nqxAuth(x, &a, &h); });
    b.insert(b.end(), auth.begin(), auth.end());
    return b;
}

std::string bodyText(const DgramReply& r) {
    std::vector<char> b = r.body;
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    char buf[65];
    char* p = buf;
    u_int len = 65;
    const bool ok = xdr_bytes(&x, &p, &len, 65) && len == 65;
    xdr_destroy(&x);
    return ok ? std::string(buf, strnlen(buf, 64)) : "<undecodable>";
}

class PasswdDaemon : public testutil::RealDaemon {
  protected:
    void SetUp() override {
        RealDaemon::SetUp();
        const std::string module = std::string(ROQ_NT_PLUGIN_DIR) + "/pam_roqtest.so";
        testutil::writeFile(pam_.file("roq"), "auth required " + module +
                                                  " pass=right\naccount required " + module + "\n");
        launcher_ = {"/usr/bin/unshare",
                     "-m",
                     "--propagation",
                     "private",
                     "/bin/sh",
                     "-c",
                     "mount --bind " + pam_.path() + " /etc/pam.d && exec \"$0\" \"$@\""};
        stored_ = cipherText("stored");
        right_ = cipherText("right");
        testutil::writeFile(file(), rec("root", stored_) + rec("Carol", cipherText("c")));
        // A reserved port on dhost1's address.
        for (uint16_t port = 1000; port > 600 && !privileged_; port--) {
            auto c = std::make_unique<UdpClient>("127.0.0.1", port);
            if (c->bound())
                privileged_ = std::move(c);
        }
        ASSERT_TRUE(privileged_);
    }
    std::string file() const { return conf_.file("passwd.nqxuser"); }
    std::optional<DgramReply> request(UdpClient& c, int code, const std::vector<char>& body) {
        c.send(code, "127.0.0.1", static_cast<uint16_t>(port_), 34, body);
        return awaitReply(c, 3000);
    }
    int code(UdpClient& c, int request_, const std::vector<char>& body) {
        auto r = request(c, request_, body);
        return r ? r->hdr.opCode : -1;
    }

    testutil::TempDir pam_;
    std::unique_ptr<UdpClient> privileged_;
    std::string stored_, right_;
};

TEST_F(PasswdDaemon, ReplyCodes) {
    start();
    UdpClient plain("127.0.0.1");
    UdpClient& priv = *privileged_;
    const std::string wrong = cipherText("wrong");

    auto got = request(priv, ROQ_GET_PASSWD, passwdBody("ROOT", ""));
    ASSERT_TRUE(got) << log();
    EXPECT_EQ(got->hdr.opCode, 1);
    EXPECT_EQ(got->hdr.refCode, 4242);
    EXPECT_EQ(bodyText(*got), stored_);

    struct Case {
        const char* what;
        UdpClient* from;
        int code;
        std::vector<char> body;
        int reply;
    } cases[] = {
        {"get, unknown user", &priv, ROQ_GET_PASSWD, passwdBody("nosuch", ""), 30},
        {"get, ordinary port", &plain, ROQ_GET_PASSWD, passwdBody("root", ""), 9},
        {"get, bad body", &priv, ROQ_GET_PASSWD, {1, 2, 3}, 6},
        {"check, right", &plain, ROQ_CHECK_PASSWD, passwdBody("root", right_), 1},
        {"check, wrong", &plain, ROQ_CHECK_PASSWD, passwdBody("root", wrong), 29},
        {"check, undecryptable", &plain, ROQ_CHECK_PASSWD, passwdBody("root", "junk"), 6},
        {"check, unknown account", &plain, ROQ_CHECK_PASSWD, passwdBody("roq-no-such-user", right_),
         30},
        {"set, wrong password", &plain, ROQ_SET_PASSWD, passwdBody("root", wrong), 29},
        {"remove, ordinary port", &plain, ROQ_REMOVE_PASSWD, removeBody("carol"), 9},
        {"remove, bad body", &priv, ROQ_REMOVE_PASSWD, passwdBody("carol", ""), 6},
        {"reload, bad body", &priv, ROQ_RELOAD_PASSWD, {1}, 6},
    };
    for (auto& c : cases)
        EXPECT_EQ(code(*c.from, c.code, c.body), c.reply) << c.what;
    EXPECT_EQ(testutil::readFile(file()), rec("root", stored_) + rec("Carol", cipherText("c")));

    // A store with the right password saves the file.
    EXPECT_EQ(code(plain, ROQ_SET_PASSWD, passwdBody("root", right_)), 1);
    const std::string saved = testutil::readFile(file());
    EXPECT_EQ(saved.size(), 256u);
    EXPECT_NE(saved.find(rec("root", right_)), std::string::npos);
    EXPECT_NE(saved.find(rec("carol", cipherText("c"))), std::string::npos);
    got = request(priv, ROQ_GET_PASSWD, passwdBody("root", ""));
    ASSERT_TRUE(got);
    EXPECT_EQ(bodyText(*got), right_);

    // An administrator's removal from a reserved port; an unknown name
    // still saves and answers 30.
    EXPECT_EQ(code(priv, ROQ_REMOVE_PASSWD, removeBody("carol")), 1);
    EXPECT_EQ(testutil::readFile(file()), rec("root", right_));
    EXPECT_EQ(code(priv, ROQ_REMOVE_PASSWD, removeBody("carol")), 30);

    // A reload request re-reads a file changed behind the daemon's back.
    testutil::writeFile(file(), rec("root", stored_));
    nqxAuth a = rootAuth();
    ZEBHeader h;
    initZEBHeader_(&h);
    EXPECT_EQ(code(priv, ROQ_RELOAD_PASSWD, encode([&](XDR* x) { return xdr_nqxAuth(x, &a, &h); })),
              1);
    got = request(priv, ROQ_GET_PASSWD, passwdBody("root", ""));
    ASSERT_TRUE(got);
    EXPECT_EQ(bodyText(*got), stored_);
}

// The daemon's password service writes the file; the daemon's table sees
// the change.
TEST_F(PasswdDaemon, ServiceSetReachesTheTable) {
    start();
    UdpClient& priv = *privileged_;
    auto got = request(priv, ROQ_GET_PASSWD, passwdBody("root", ""));
    ASSERT_TRUE(got) << log();
    EXPECT_EQ(bodyText(*got), stored_);

    const std::string sock = logs_.path() + "/run/roq.passwdnpp";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << log();
    const std::string msg = "3 root " + right_ + " " + stored_;
    ASSERT_EQ(send(fd, msg.c_str(), msg.size() + 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(msg.size() + 1));
    char reply[1024] = "";
    ASSERT_GT(recv(fd, reply, sizeof reply - 1, 0), 0);
    close(fd);
    EXPECT_STREQ(reply, "4 8 ");

    got = request(priv, ROQ_GET_PASSWD, passwdBody("root", ""));
    ASSERT_TRUE(got);
    EXPECT_EQ(bodyText(*got), right_);
}

}  // namespace
