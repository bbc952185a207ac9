// The password requests against real daemons, with a fixture password file
// and the test PAM module in place of the system's (each daemon runs in a
// mount namespace whose /etc/pam.d is the test's): one daemon on loopback,
// and three in network namespaces of their own that share the file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/realdaemon.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "cred/aesconf.h"
#include "cred/passwdclient.h"
#include "msg/auth.h"
#include "msg/initenv.h"
#include "msg/masterlist.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "platform/registry.h"
#include "tests/support/logcapture.h"
#include "tests/support/nscluster.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

using testutil::DgramReply;
using testutil::NsCluster;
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

std::vector<char> encodeBody(const std::function<int(XDR*)>& coder) {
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
    return encodeBody([&](XDR* x) { return xdr_passwdReq(x, &req); });
}

nqxAuth rootPasswdAuth() {
    nqxAuth a;
    memset(&a, 0, sizeof a);
    strcpy(a.userName, "root");
    a.kind = 5;
    return a;
}

std::vector<char> removeBody(const std::string& user, const char* by = "root") {
    std::vector<char> b = passwdBody(user, "");
    nqxAuth a = rootPasswdAuth();
    snprintf(a.userName, sizeof a.userName, "%s", by);
    ZEBHeader h;
    initZEBHeader_(&h);
    std::vector<char> auth = encodeBody([&](XDR* x) { return xdr_nqxAuth(x, &a, &h); });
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
        testutil::writeTestPamService(pam_.path(), "pass=right");
        launcher_ = testutil::pamDirLauncher(pam_.path());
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
    // nobody's right password is one that must be changed.
    const std::string module = std::string(ROQ_NT_PLUGIN_DIR) + "/pam_roqtest.so";
    testutil::writeFile(pam_.path() + "/roq", "auth required " + module +
                                                  " pass=right\naccount required " + module +
                                                  " expired=nobody\n");
    start();
    UdpClient plain("127.0.0.1");
    UdpClient& priv = *privileged_;
    auto nobody = UdpClient::ownedBy(65534, 65534, "127.0.0.1");
    ASSERT_TRUE(nobody);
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
        {"check, right", &priv, ROQ_CHECK_PASSWD, passwdBody("root", right_), 1},
        {"check, wrong", &priv, ROQ_CHECK_PASSWD, passwdBody("root", wrong), 29},
        {"check, undecryptable", &priv, ROQ_CHECK_PASSWD, passwdBody("root", "junk"), 6},
        {"check, right but to be changed", &priv, ROQ_CHECK_PASSWD, passwdBody("nobody", right_),
         1},
        {"check, unknown account", &priv, ROQ_CHECK_PASSWD, passwdBody("roq-no-such-user", right_),
         30},
        {"set, wrong password", &priv, ROQ_SET_PASSWD, passwdBody("root", wrong), 29},
        {"remove, ordinary port", &plain, ROQ_REMOVE_PASSWD, removeBody("carol"), 9},
        {"remove, not an administrator", nobody.get(), ROQ_REMOVE_PASSWD,
         removeBody("carol", "nobody"), 9},
        {"remove, bad body", &priv, ROQ_REMOVE_PASSWD, passwdBody("carol", ""), 6},
        {"reload, bad body", &priv, ROQ_RELOAD_PASSWD, {1}, 6},
    };
    for (auto& c : cases) {
        auto r = request(*c.from, c.code, c.body);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->hdr.opCode, c.reply) << c.what;
        // Only a get that found its text carries a body.
        EXPECT_TRUE(r->body.empty()) << c.what;
    }
    EXPECT_EQ(testutil::readFile(file()), rec("root", stored_) + rec("Carol", cipherText("c")));
    // The logon number is Windows': its own text, not strerror's.
    EXPECT_NE(log().find("Failed to logon user root. error 1326: The user name or password is "
                         "incorrect."),
              std::string::npos)
        << log();

    // A store with the right password saves the file.
    EXPECT_EQ(code(priv, ROQ_SET_PASSWD, passwdBody("root", right_)), 1);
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
    nqxAuth a = rootPasswdAuth();
    ZEBHeader h;
    initZEBHeader_(&h);
    EXPECT_EQ(
        code(priv, ROQ_RELOAD_PASSWD, encodeBody([&](XDR* x) { return xdr_nqxAuth(x, &a, &h); })),
        1);
    got = request(priv, ROQ_GET_PASSWD, passwdBody("root", ""));
    ASSERT_TRUE(got);
    EXPECT_EQ(bodyText(*got), stored_);
}

// The client calls and the prompt, run as a client program of dhost1 (a
// child process) with its standard input given and its output kept:
// "<result>|<what it wrote>".
class PasswdClient : public PasswdDaemon {
  protected:
    std::string client(const std::map<std::string, std::string>& env,
                       const std::function<int()>& fn, const std::string& input = "") {
        const std::string out = logs_.file("client.out");
        return testutil::childText([&]() -> std::string {
            setenv("NQX_ENVDIR", conf_.path().c_str(), 1);
            setenv("VIRTUAL_HOSTNAME", "dhost1", 1);
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            if (initenv_(nullptr, nullptr) != 0)
                return "initenv_ failed: " + std::to_string(nqerrno);
            int in[2];
            if (pipe(in) != 0 || write(in[1], input.data(), input.size()) < 0)
                return "no input";
            close(in[1]);
            dup2(in[0], STDIN_FILENO);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, STDOUT_FILENO);
            dup2(o, STDERR_FILENO);
            const int rc = fn();
            fflush(stdout);
            fflush(stderr);
            return std::to_string(rc) + "|" + testutil::readFile(out);
        });
    }
};

// The prompt takes at most 31 characters, and no more than the caller's
// buffer holds: a longer password is refused, never cut and stored; one
// the daemon accepts is stored.  A check on a cluster whose Windows host types are
// not defined says so.
TEST_F(PasswdClient, PromptAndCheck) {
    start();
    const std::string tooLong = std::string(32, 'x') + "\n";
    struct Case {
        const char* what;
        int size;
        std::string input;
        std::string want;
    } cases[] = {
        {"32 characters into a buffer of 64", 64, tooLong,
         "1|\nType in your password to display the job's session:\n\nPassword is too long, "
         "maximum length is <31> characters.\n"},
        {"32 characters into a buffer of 32", 32, tooLong,
         "1|\nType in your password to display the job's session:\n\nPassword is too long, "
         "maximum length is <31> characters.\n"},
        {"20 characters into a buffer of 16", 16, std::string(20, 'x') + "\n",
         "1|\nType in your password to display the job's session:\n\nPassword is too long, "
         "maximum length is <15> characters.\n"},
        {"the right one", 32, "right\n",
         "0|\nType in your password to display the job's session:\nYour password is saved in "
         "NQX.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's cluster defines NTX64 alone of the Windows types.
        EXPECT_EQ(client(
                      {{"NQX_WINDOWS_HOST_TYPES", "NTX64"}},
                      [&] {
                          char buf[64] = "";
                          const int rc = getSessionPassword(buf, c.size);
                          return rc == 0 && strcmp(buf, "right") != 0 ? 99 : rc;
                      },
                      c.input),
                  c.want)
            << log();
    }
    // A retry count that is no whole number of 0 or more is said and
    // replaced.
    testutil::LogCapture capture;  // the children's log too, to the test's end
    for (const char* count : {"-1", "abc"}) {
        EXPECT_EQ(client({{"NQX_GETPASSWD_RETRY_COUNT", count}},
                         [] {
                             free(getPassword("root"));
                             return 0;
                         }),
                  "0|");
        EXPECT_EQ(
            capture.levelOf(std::string("getPassword: Invalid NQX_GETPASSWD_RETRY_COUNT value <") +
                            count + ">,require a non-negative integer."),
            LOG_WARNING);
    }
    EXPECT_EQ(client({{"NQX_WINDOWS_HOST_TYPES", "NOSUCH"}},
                     [&] {
                         char* text = encryptPassNQX("right");
                         const int rc = checkPassword("root", text);
                         free(text);
                         return rc;
                     }),
              "129|")
        << log();
}

// Password checks and stores: a user may check or store only its own
// password; the logon check runs on the daemon's worker with PAM's failure
// delay (2 s here, as real modules ask), and the daemon answers everyone
// else meanwhile.
TEST_F(PasswdDaemon, ChecksAreTheOwnersAndLeaveTheDaemonFree) {
    testutil::writeTestPamService(pam_.path(), "pass=right delay=2000000");
    start();
    auto user = UdpClient::ownedBy(65534, 65534, "127.0.0.1");
    ASSERT_TRUE(user);
    const std::string wrong = cipherText("wrong");
    using clock = std::chrono::steady_clock;

    // Twenty guesses at root's password from nobody: refused, each at once
    // (no PAM ran, so no delay was taken).
    const auto guesses = clock::now();
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(code(*user, ROQ_CHECK_PASSWD, passwdBody("root", wrong)), ROQE_PERM_DENIED);
    const long guessMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - guesses).count());
    EXPECT_FALSE(log().find("isPasswdValid: Failed to logon user root") != std::string::npos);
    // nobody's own check and store by datagram: refused at once as well (a
    // datagram from a port any user may bind proves no account).
    EXPECT_EQ(code(*user, ROQ_CHECK_PASSWD, passwdBody("nobody", wrong)), ROQE_PERM_DENIED);
    EXPECT_EQ(code(*user, ROQ_SET_PASSWD, passwdBody("nobody", wrong)), ROQE_PERM_DENIED);

    // nobody's own check and its own store over a connection, and its store
    // through the password service are taken and wait out PAM's delay on
    // the worker; a ping asked meanwhile is answered first.  A connection
    // gets its answer although the daemon has long finished with its
    // request when the worker is done.
    const std::string sock = logs_.path() + "/run/roq-d1.passwdnpp";
    ASSERT_EQ(chmod(logs_.path().c_str(), 0755), 0);  // nobody reaches the service
    enum Via { CONNECTION, SERVICE };
    struct Case {
        const char* what;
        Via via;
        int code;  // the request (none for the service's set)
        std::string reply;
    } cases[] = {
        {"check over a connection", CONNECTION, ROQ_CHECK_PASSWD, std::to_string(ROQE_BAD_PASSWD)},
        {"set over a connection", CONNECTION, ROQ_SET_PASSWD, std::to_string(ROQE_BAD_PASSWD)},
        {"the service's set", SERVICE, 0, "4 6 "},
    };
    // Requests over connections made together (the caller is nobody): each
    // answer's code followed by a space, in the order asked, or why there
    // is none.
    auto nobodysAnswers = [&](const std::vector<int>& codes,
                              const std::vector<char>& body) -> std::string {
        std::vector<int> fds;
        for (int code : codes) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port_));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const std::vector<char> msg = UdpClient::request(code, 34, body);
            const struct timeval wait = {30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0 ||
                send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
                return "not sent";
            fds.push_back(fd);
        }
        std::string answers;
        for (int fd : fds) {
            std::vector<char> in;
            char b[1024];
            ssize_t n;
            while ((n = recv(fd, b, sizeof b, 0)) > 0)
                in.insert(in.end(), b, b + n);
            close(fd);
            const int code = testutil::headerCode(in);
            answers += code >= 0 ? std::to_string(code) + " "
                                 : "closed with " + std::to_string(in.size()) + " bytes ";
        }
        return answers;
    };
    // What fn returns, run as nobody in a child: the parent reads it from
    // the pipe's end it is given (and waits for the child).
    auto startAsNobody = [](const std::function<std::string()>& fn, int* readEnd) -> pid_t {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            const std::string out =
                setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0
                    ? "not nobody"
                    : fn();
            (void)!write(fds[1], out.c_str(), out.size());
            _exit(0);
        }
        close(fds[1]);
        *readEnd = fds[0];
        return child;
    };
    auto finish = [](pid_t child, int readEnd) {
        std::string out;
        char buf[1024];
        ssize_t n;
        while ((n = read(readEnd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(readEnd);
        waitpid(child, nullptr, 0);
        return out;
    };
    // nobody's side of a connection or of the service: the answer, or why
    // there is none, as text.
    auto asNobody = [&](const Case& k) -> std::string {
        if (k.via == SERVICE) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr;
            memset(&addr, 0, sizeof addr);
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
            const std::string msg = "3 nobody " + wrong + " " + wrong;
            char reply[1024] = "";
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
                send(fd, msg.c_str(), msg.size() + 1, MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(msg.size() + 1) ||
                recv(fd, reply, sizeof reply - 1, 0) <= 0)
                return "no service";
            return reply;
        }
        const std::string answer = nobodysAnswers({k.code}, passwdBody("nobody", wrong));
        return answer.substr(0, answer.find(' '));
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int readEnd = -1;
        const pid_t child = startAsNobody([&] { return asNobody(k); }, &readEnd);
        ASSERT_GT(child, 0);
        const auto asked = clock::now();
        UdpClient pinger("127.0.0.1");
        pinger.send(ROQ_PING, "127.0.0.1", static_cast<uint16_t>(port_));
        auto pong = awaitReply(pinger, 3000);
        const long pingMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - asked).count());
        ASSERT_TRUE(pong);
        pollfd p = {readEnd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "answered before the ping";
        const std::string answer = finish(child, readEnd);
        EXPECT_EQ(answer.substr(0, k.reply.size()), k.reply) << answer;
        std::printf("a ping during a delayed %s took %ld ms\n", k.what, pingMs);
    }
    std::printf("20 refused checks took %ld ms\n", guessMs);
    // Nothing was stored.
    EXPECT_EQ(testutil::readFile(file()), rec("root", stored_) + rec("Carol", cipherText("c")));

    // Beyond a few checks a second from one sender, the answer is "busy"
    // at once: six connections asked together, as nobody.
    int readEnd = -1;
    const pid_t child = startAsNobody(
        [&] {
            return nobodysAnswers({ROQ_CHECK_PASSWD, ROQ_SET_PASSWD, ROQ_CHECK_PASSWD,
                                   ROQ_SET_PASSWD, ROQ_CHECK_PASSWD, ROQ_SET_PASSWD},
                                  passwdBody("nobody", wrong));
        },
        &readEnd);
    ASSERT_GT(child, 0);
    const std::string six = finish(child, readEnd);
    std::istringstream answers(six);
    int busy = 0;
    for (std::string word; answers >> word;)
        busy += word == std::to_string(ROQE_IGNORED) ? 1 : 0;
    EXPECT_GE(busy, 3) << six;
    EXPECT_TRUE(alive());
}

// The daemon's password service writes the file; the daemon's table sees
// the change.
TEST_F(PasswdDaemon, ServiceSetReachesTheTable) {
    start();
    UdpClient& priv = *privileged_;
    auto got = request(priv, ROQ_GET_PASSWD, passwdBody("root", ""));
    ASSERT_TRUE(got) << log();
    EXPECT_EQ(bodyText(*got), stored_);

    // The socket's name carries the cluster, d1 (it has no id).
    const std::string sock = logs_.path() + "/run/roq-d1.passwdnpp";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // The service's thread makes its socket after the daemon has begun to
    // answer requests.
    int fd = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0)
            break;
        close(fd);
        fd = -1;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        usleep(50 * 1000);
    }
    ASSERT_GE(fd, 0) << "no password service on " << sock << "\n" << log();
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

// Three daemons, each in its own namespaces, sharing one configuration
// directory and so one password file; all are master candidates and
// rqnode1 is the master.
class PasswdDaemons : public ::testing::Test {
  protected:
    void SetUp() override {
        testutil::writeTestPamService(pam_.path(), "pass=right");
        testutil::writeFile(reg_.file("registry"), "");
    }

    // The first daemon takes over after its pause at its start; the bound
    // leaves room for a loaded machine.
    bool startAll(NsCluster& c) {
        c.setNodeSetup("mount --bind " + pam_.path() + " /etc/pam.d");
        for (int i = 0; i < 3; i++)
            if (!c.startServing(i))
                return false;
        return NsCluster::waitUntil(40000, [&] { return c.allSee({0, 1, 2}, "rqnode1"); }) >= 0;
    }

    // A request from a reserved port of node from (-1: the hub, outside
    // the cluster) to node to's daemon: "<reply code>", followed by " <text>"
    // for a get that succeeded; "none" without a reply.
    static std::string ask(NsCluster& c, int from, int to, int code,
                           const std::vector<char>& body) {
        const std::string ns = from < 0 ? c.hub() : c.node(from).ns;
        const std::string addr = from < 0 ? c.hubAddr() : c.node(from).addr;
        return NsCluster::inNetnsText(ns, [&]() -> std::string {
            std::unique_ptr<UdpClient> u;
            for (uint16_t port = 1000; port > 600 && !u; port--) {
                auto t = std::make_unique<UdpClient>(addr.c_str(), port);
                if (t->bound())
                    u = std::move(t);
            }
            if (!u)
                return "no reserved port";
            u->send(code, c.node(to).addr.c_str(), static_cast<uint16_t>(c.port()), 34, body);
            for (testutil::Deadline d(std::chrono::seconds(3)); !d.passed();) {
                if (auto r = u->reply()) {
                    std::string out = std::to_string(r->hdr.opCode);
                    if (code == ROQ_GET_PASSWD && r->hdr.opCode == ROQE_NO_ERR)
                        out += " " + bodyText(*r);
                    return out;
                }
                usleep(10000);
            }
            return "none";
        });
    }

    // fn's text, run as a client program of node i: in its network
    // namespace, with the cluster's parameter file and node i's name.
    std::string client(NsCluster& c, int i, const std::function<std::string()>& fn) {
        return NsCluster::inNetnsText(c.node(i).ns, [&]() -> std::string {
            setenv("NQX_ENVDIR", c.confDir().c_str(), 1);
            setenv("VIRTUAL_HOSTNAME", c.node(i).name.c_str(), 1);
            pfRegistrySetPath(reg_.file("registry").c_str());
            if (initenv_(nullptr, nullptr) != 0)
                return "initenv_ failed: " + std::to_string(nqerrno);
            return fn();
        });
    }

    testutil::TempDir pam_, reg_;
};

// A store reaches only master candidates: a host that is none answers 32
// and leaves table and file as they were.
TEST_F(PasswdDaemons, AStoreAtAHostThatIsNoCandidateIsRefused) {
    NsCluster c(2, "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\n", 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    const std::string file = c.confDir() + "/passwd.nqxuser";
    const std::string root = client(c, 1, [] {
        char buf[64];
        formatDomainUser("root", buf, sizeof buf);
        return std::string(buf);
    });
    testutil::writeFile(file, rec(root, cipherText("stored")));
    c.setNodeSetup("mount --bind " + pam_.path() + " /etc/pam.d");
    ASSERT_TRUE(c.startServing(0) && c.startServing(1)) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(40000,
                                   [&] {
                                       return c.allSee({0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();
    EXPECT_EQ(ask(c, 0, 1, ROQ_SET_PASSWD, passwdBody(root, cipherText("right"))),
              std::to_string(ROQE_NOT_CANDIDATE));
    EXPECT_EQ(ask(c, 0, 1, ROQ_GET_PASSWD, passwdBody(root, "")), "1 " + cipherText("stored"));
    EXPECT_EQ(testutil::readFile(file), rec(root, cipherText("stored")));
}

TEST_F(PasswdDaemons, ChangesSpreadFromCandidatesToTheOthers) {
    NsCluster c(3,
                "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\n"
                "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=1\n",
                "NQX_LOG_MASK=LOG_DEBUG3\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    // Clients send names in the form the account mapping gives them.
    const auto formatted = [&](const char* user) {
        return client(c, 2, [user] {
            char buf[64];
            formatDomainUser(user, buf, sizeof buf);
            return std::string(buf);
        });
    };
    const std::string root = formatted("root"), daemon = formatted("daemon");
    const std::string file = c.confDir() + "/passwd.nqxuser";
    const std::string stored = cipherText("stored"), right = cipherText("right");
    testutil::writeFile(file, rec(root, stored));
    ASSERT_TRUE(startAll(c)) << c.logs();

    // Who may ask depends on where the request comes from.
    struct Case {
        const char* what;
        int from, to, code;
        std::vector<char> body;
        std::string reply;
    } cases[] = {
        {"get from a host of the cluster", 2, 0, ROQ_GET_PASSWD, passwdBody(root, ""),
         "1 " + stored},
        {"get at a slave", 0, 1, ROQ_GET_PASSWD, passwdBody(root, ""), "1 " + stored},
        {"get from outside the cluster", -1, 0, ROQ_GET_PASSWD, passwdBody(root, ""),
         std::to_string(ROQE_BAD_HOST)},
        {"get for an unknown user", 1, 2, ROQ_GET_PASSWD, passwdBody("nosuch", ""), "30"},
    };
    for (auto& k : cases)
        EXPECT_EQ(ask(c, k.from, k.to, k.code, k.body), k.reply) << k.what;
    // A store is believed of another host's root only on a connection.
    const std::vector<char> wrongSet = passwdBody(root, cipherText("wrong"));
    EXPECT_EQ(ask(c, 2, 1, ROQ_SET_PASSWD, wrongSet), std::to_string(ROQE_PERM_DENIED));
    EXPECT_EQ(NsCluster::inNetnsText(c.node(2).ns,
                                     [&] {
                                         return testutil::sendFrom(c.node(2).addr,
                                                                   testutil::RESERVED_PORT, false,
                                                                   true, c.node(1).addr, c.port(),
                                                                   ROQ_SET_PASSWD, wrongSet, 5000);
                                     }),
              "29");
    EXPECT_EQ(testutil::readFile(file), rec(root, stored));

    // The master's password service stores a new text: the master finds
    // the file changed at its next load exchange and tells the other
    // candidates to reload it; a client on a slave reads the new text.
    // The master tells only the candidates it has heard from since it took
    // over: until their first load update they count as unavailable.
    ASSERT_GE(NsCluster::waitUntil(
                  10000,
                  [&] {
                      const std::string log = c.log(0);
                      return testutil::countOf(log, "load update from host <rqnode2>") > 0 &&
                             testutil::countOf(log, "load update from host <rqnode3>") > 0;
                  }),
              0)
        << c.logs();
    // The notice comes on a connection from the master's address (its line
    // is logged at LOG_DEBUG3).
    const auto fromMaster = [&](const std::string& log) {
        return testutil::countOf(log, "processMsg: Received request <30> from " + c.node(0).addr);
    };
    EXPECT_EQ(fromMaster(c.log(1) + c.log(2)), 0u);
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                 (c.runDir(0) + "/roq-ns1.passwdnpp").c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0)
            << c.log(0);
        const std::string msg = "3 " + root + " " + right + " " + stored;
        ASSERT_EQ(send(fd, msg.c_str(), msg.size() + 1, MSG_NOSIGNAL),
                  static_cast<ssize_t>(msg.size() + 1));
        char reply[1024] = "";
        ASSERT_GT(recv(fd, reply, sizeof reply - 1, 0), 0);
        close(fd);
        EXPECT_STREQ(reply, "4 8 ");
    }
    EXPECT_EQ(testutil::readFile(file).find(right), 64u);
    ASSERT_GE(NsCluster::waitUntil(
                  10000, [&] { return fromMaster(c.log(1)) > 0 && fromMaster(c.log(2)) > 0; }),
              0)
        << c.logs();
    // Request 27 is answered only from a reserved port: the client
    // program runs as root and keeps them.
    EXPECT_EQ(client(c, 2,
                     [&] {
                         setPrivPortForcedForRoot_();
                         char* text = getPassword(root.c_str());
                         std::string out = text ? text : "failed: " + std::to_string(nqerrno);
                         free(text);
                         return out;
                     }),
              right);

    // A client on a slave stores a password: the last candidate (its own
    // host) takes it and saves the file; the master finds the file changed
    // and tells the other candidates again.
    const size_t before = fromMaster(c.log(1));
    EXPECT_EQ(client(c, 2,
                     [&] {
                         const int rc = updatePassword("daemon", right.c_str(), right.c_str());
                         return rc == 0 ? std::string("stored")
                                        : "failed: " + std::to_string(nqerrno);
                     }),
              "stored");
    const std::string saved = testutil::readFile(file);
    EXPECT_EQ(saved.size(), 256u);
    EXPECT_NE(saved.find(daemon + std::string(64 - daemon.size(), '\0') + right), std::string::npos)
        << c.logs();
    ASSERT_GE(NsCluster::waitUntil(10000, [&] { return fromMaster(c.log(1)) > before; }), 0)
        << c.logs();
    EXPECT_EQ(ask(c, 1, 0, ROQ_GET_PASSWD, passwdBody(daemon, "")), "1 " + right);
    EXPECT_EQ(ask(c, 0, 1, ROQ_GET_PASSWD, passwdBody(daemon, "")), "1 " + right);
}

}  // namespace
