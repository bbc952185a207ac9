// The password service over its real socket: the protocol table, who may
// read a stored text, the file as the service leaves it, a set while the
// table saves, and the client side's results and flows.
#include "cred/passwdsvc.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cred/aesconf.h"
#include "cred/passwdtab.h"
#include "nt/idmap.h"
#include "nt/localacct.h"
#include "tests/support/nsschild.h"
#include "tests/support/testutil.h"
#include "tests/support/userchild.h"
#include "util/params.h"

namespace {

std::string rec(const std::string& name, const std::string& text, bool lf = false) {
    std::string r(128, '\0');
    r.replace(0, name.size(), name);
    r.replace(64, text.size(), text);
    if (lf)
        r[127] = '\n';
    return r;
}

std::string cipherText(const char* password) {
    char* t = encryptPassNQX(password);
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
}

int connectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes as they are; reads replies until count NULs came or the
// service closed.
std::string talk(const std::string& path, const std::string& bytes, int count = 1) {
    const int fd = connectTo(path);
    if (fd < 0)
        return "(no connection)";
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[2048];
    while (static_cast<int>(std::count(got.begin(), got.end(), '\0')) < count) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

std::string ask(const std::string& path, const std::string& msg) {
    std::string r = talk(path, msg + std::string(1, '\0'));
    if (!r.empty() && r.back() == '\0')
        r.pop_back();
    return r;
}

class PasswdService : public ::testing::Test {
  protected:
    void SetUp() override {
        resetConfEnv_();
        resetPasswordTable_();
        resetPasswordCipher_();
        resetIdLib_();
        testutil::setParam(NQP_NQX_PASSWD_DIR, dir_.path().c_str());
        testutil::setParam(NQP_NQX_RUNDIR, (run_.path() + "/run").c_str());
        const std::string module = std::string(ROQ_NT_PLUGIN_DIR) + "/pam_roqtest.so";
        testutil::writeFile(pam_.file("roq"), "auth required " + module +
                                                  " pass=right\naccount required " + module + "\n");
        setPamConfDir_(pam_.path().c_str());
        startService();
    }
    void TearDown() override {
        stopService();
        setPamConfDir_(nullptr);
        resetPasswordTable_();
        resetPasswordCipher_();
        resetConfEnv_();
    }
    void startService() {
        thread_ = std::thread([] { passwdThrd(nullptr); });
        // Answered once it listens; until then there is nothing to ask.
        for (testutil::Deadline d(std::chrono::seconds(60));
             !d.passed() && ask(path(), "0") != "4 7 ";)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(ask(path(), "0"), "4 7 ");
    }
    void stopService() {
        if (thread_.joinable()) {
            stopPasswdThrd_();
            thread_.join();
        }
    }
    std::string path() const { return passwdPipePath(); }
    std::string file() const { return dir_.file("passwd.nqxuser"); }
    std::string content() const { return testutil::readFile(file()); }

    testutil::TempDir dir_, run_, pam_;
    std::thread thread_;
};

TEST_F(PasswdService, ProtocolTable) {
    const std::string right = cipherText("right"), wrong = cipherText("wrong");
    const std::string stored = cipherText("stored");
    testutil::writeFile(file(), rec("Root", stored, true) + rec("empty", ""));
    struct Case {
        std::string msg;
        std::string reply;
    } cases[] = {
        {"30 root", "4 8 " + stored},
        {"30 ROOT", "4 8 " + stored},
        {"30 empty", "4 31 "},
        {"30 nosuch", "4 31 "},
        {"30", "4 7 "},
        {"42 root", "4 7 "},
        {"abc root", "4 7 "},
        {"3 root", "4 7 "},
        {"", "4 7 "},
        {"30 " + std::string(64, 'u'), "4 12 "},
        {"3 root " + std::string(65, '1') + " x", "4 12 "},
        {"3 root nonsense", "4 6 "},  // cannot be decrypted
        {"3 root " + wrong + " " + stored, "4 6 The user name or password is incorrect."},
        {"3 root " + right, "4 5 "},                // no old text, one is stored
        {"3 root " + right + " " + right, "4 5 "},  // the old text differs
        {"3 root " + stored + " " + stored, "4 6 The user name or password is incorrect."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(path(), c.msg), c.reply) << c.msg;
    EXPECT_EQ(content(), rec("Root", stored, true) + rec("empty", ""));

    // Several messages in one write are split at their NULs.
    EXPECT_EQ(talk(path(),
                   std::string("30 root\0"
                               "42\0",
                               11),
                   2),
              std::string("4 8 ") + stored + std::string(1, '\0') + "4 7 " + std::string(1, '\0'));
    // A message longer than the service's buffer ends the conversation.
    EXPECT_EQ(talk(path(), std::string(1500, '3')), "");
    EXPECT_EQ(ask(path(), "30 root"), "4 8 " + stored);
}

// Clients that connect and say nothing, or trickle a request without its
// end, hold no one else: another client is answered at once, and the
// others are dropped when their request's deadline passes.
TEST_F(PasswdService, SilentAndTricklingClientsHoldNoOne) {
    testutil::writeFile(file(), rec("root", "", false));
    std::vector<int> idle;
    for (int i = 0; i < 20; i++) {
        idle.push_back(connectTo(path()));
        ASSERT_GE(idle.back(), 0);
    }
    const int trickle = connectTo(path());
    ASSERT_GE(trickle, 0);
    ASSERT_EQ(send(trickle, "3", 1, MSG_NOSIGNAL), 1);
    // One client's whole exchange, within 5 s (a service that serves one
    // connection at a time waits 30 s on the first idle one).
    const int fd = connectTo(path());
    ASSERT_GE(fd, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(send(fd, "30 root\0", 8, MSG_NOSIGNAL), 8);
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no answer while other clients are silent";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("4 31 ", 6));
    close(fd);
    for (int c : idle)
        close(c);
    close(trickle);
}

enum { kServed, kClosed, kSilent };
// What becomes of "0" on fd within 5 s.
int probe(int fd) {
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (send(fd, "0", 2, MSG_NOSIGNAL) != 2)
        return errno == EPIPE || errno == ECONNRESET ? kClosed : kSilent;
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET))
        return kClosed;
    return n > 0 && std::string(buf, static_cast<size_t>(n)) == std::string("4 7 ", 5) ? kServed
                                                                                       : kSilent;
}

// One local account holds at most an eighth of the service's 64
// connections: of nobody's 64 connections eight are served and the others
// closed, while root and another account are served beside them; nobody
// gets a connection again once it gives one up.
TEST_F(PasswdService, OneAccountHoldsAtMostItsShareOfTheConnections) {
    testutil::writeFile(file(), rec("root", "", false));
    const std::string sock = path();
    chmod(run_.path().c_str(), 0755);  // everyone may reach the socket
    // Another account's whole exchange, in a child of its own.
    auto servedAs = [&](uid_t uid) {
        testutil::UserChild other(uid, [&](int) {
            const int fd = connectTo(sock);
            return fd >= 0 && probe(fd) == kServed ? 0 : 1;
        });
        return other.wait() == 0;
    };
    // nobody tells when it holds its share, and waits for the word to go
    // on.
    testutil::UserChild user(65534, [&](int test) {
        std::vector<int> tried;
        for (int i = 0; i < 64; i++)
            tried.push_back(connectTo(sock));
        std::vector<int> mine;
        for (int fd : tried) {
            const int r = probe(fd);
            if (r == kSilent)
                return 3;
            if (r == kServed)
                mine.push_back(fd);
            else
                close(fd);
        }
        if (mine.size() != 8)
            return 4;
        char b = 0;
        if (!testutil::tell(test, 1) || !testutil::hear(test, &b))
            return 5;
        // A connection given up makes room for another.
        close(mine.back());
        mine.back() = connectTo(sock);
        for (int fd : mine)
            if (probe(fd) != kServed)
                return 6;
        return 0;
    });
    char b = 0;
    const bool holding = user.hear(&b, 30000);
    std::vector<int> roots;
    if (holding) {
        for (int i = 0; i < 12; i++) {
            roots.push_back(connectTo(sock));
            EXPECT_EQ(probe(roots.back()), kServed) << "root's connection " << i;
        }
        EXPECT_TRUE(servedAs(65533)) << "another account";
    }
    EXPECT_TRUE(user.tell(1));
    EXPECT_TRUE(holding);
    EXPECT_EQ(user.wait(), 0);
    for (int fd : roots)
        close(fd);
}

// Eight accounts holding their share each fill the table: a ninth account
// is still served, in the place of one of theirs, and so is root.
TEST_F(PasswdService, EightAccountsAtTheirShareKeepNoOtherOut) {
    testutil::writeFile(file(), rec("root", "", false));
    const std::string sock = path();
    chmod(run_.path().c_str(), 0755);  // everyone may reach the socket
    // A child drops the copies it has of the service's connections, so
    // that a connection the service closes is seen closed.
    const auto alone = [](int test) {
        for (int fd = 3; fd < 1024; fd++)
            if (fd != test)
                close(fd);
    };
    // Each account tells when its eight are served, waits for the word,
    // and ends with how many of them are served still.
    std::vector<std::unique_ptr<testutil::UserChild>> holders;
    for (uid_t uid = 65534; uid > 65526; uid--)
        holders.push_back(std::make_unique<testutil::UserChild>(uid, [&](int test) {
            alone(test);
            std::vector<int> mine;
            for (int i = 0; i < 8; i++) {
                mine.push_back(connectTo(sock));
                if (probe(mine.back()) != kServed)
                    return 100;
            }
            char b = 0;
            if (!testutil::tell(test, 1) || !testutil::hear(test, &b))
                return 101;
            int served = 0;
            for (int fd : mine)
                served += probe(fd) == kServed;
            return served;
        }));
    char b = 0;
    int holding = 0;
    for (auto& h : holders)
        holding += h->hear(&b, 30000);
    ASSERT_EQ(holding, 8) << "the eight accounts hold all 64 places";
    // The ninth holds its place while root comes.
    testutil::UserChild ninth(65526, [&](int test) {
        alone(test);
        const int fd = connectTo(sock);
        if (fd < 0 || probe(fd) != kServed)
            return 1;
        char word = 0;
        return testutil::tell(test, 1) && testutil::hear(test, &word) ? 0 : 2;
    });
    EXPECT_TRUE(ninth.hear(&b, 10000)) << "a ninth account";
    const int root = connectTo(sock);
    EXPECT_EQ(probe(root), kServed) << "root";
    EXPECT_TRUE(ninth.tell(1));
    EXPECT_EQ(ninth.wait(), 0);
    close(root);
    int served = 0;
    for (auto& h : holders) {
        EXPECT_TRUE(h->tell(1));
        const int r = h->wait();
        EXPECT_GE(r, 6);
        EXPECT_LE(r, 8);
        served += r;
    }
    EXPECT_EQ(served, 64 - 2) << "each newcomer took exactly one place";
}

TEST_F(PasswdService, SetWritesTheFile) {
    const std::string right = cipherText("right"), old = cipherText("old");
    testutil::writeFile(file(), rec("root", old) + rec("bob", "b") + rec("ROOT", old) + "tail");
    EXPECT_EQ(ask(path(), "3 root " + right + " " + old), "4 8 ");
    // Every record of the name, in any case, gets the text; the trailing
    // piece that is no record is dropped.
    EXPECT_EQ(content(), rec("root", right, true) + rec("bob", "b") + rec("ROOT", right, true));
    struct stat before;
    ASSERT_EQ(stat(file().c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    // The same text again: done, the file untouched.
    EXPECT_EQ(ask(path(), "3 root " + right + " " + right), "4 8 ");
    struct stat after;
    ASSERT_EQ(stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A user without a record gets one at the end.
    testutil::writeFile(file(), rec("bob", "b") + "tail");
    EXPECT_EQ(ask(path(), "3 root " + right), "4 8 ");
    EXPECT_EQ(content(), rec("bob", "b") + rec("root", right, true));

    // No file: the service does not make one.
    unlink(file().c_str());
    EXPECT_EQ(ask(path(), "3 root " + right).substr(0, 4), "4 6 ");
    EXPECT_EQ(ask(path(), "30 root").substr(0, 4), "4 6 ");
    EXPECT_FALSE(testutil::exists(file()));
}

TEST_F(PasswdService, SixtyFourCharacterTextKeptWhole) {
    const std::string password(31, 'p');  // four DES blocks: 64 characters
    const std::string right = cipherText(password.c_str());
    ASSERT_EQ(right.size(), 64u);
    const std::string module = std::string(ROQ_NT_PLUGIN_DIR) + "/pam_roqtest.so";
    testutil::writeFile(pam_.file("roq"), "auth required " + module + " pass=" + password +
                                              "\naccount required " + module + "\n");
    testutil::writeFile(file(), "");
    EXPECT_EQ(ask(path(), "3 root " + right), "4 8 ");
    EXPECT_EQ(content(), rec("root", right));
    EXPECT_EQ(ask(path(), "30 root"), "4 8 " + right);
}

TEST_F(PasswdService, NobodyMayNotReadOthersTexts) {
    testutil::writeFile(file(), rec("root", "rootText") + rec("nobody", "nobodyText"));
    const struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const std::string sock = path();
    chmod(run_.path().c_str(), 0755);  // everyone may reach the socket
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(uid) != 0)
            _exit(2);
        const bool denied = ask(sock, "30 root") == "4 6 Permission denied.";
        const bool own = ask(sock, "30 nobody") == "4 8 nobodyText";
        _exit(denied && own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ask(sock, "30 nobody"), "4 8 nobodyText");  // root reads every text
}

// Records are kept under lower-case names: an account whose name differs
// from another's only in letter case reads nothing of that account's
// record and cannot replace it; each account keeps its own.
TEST_F(PasswdService, CaseVariantsReadNothingOfAnotherAccount) {
    if (!testutil::inNssChild("root:x:0:0:root:/root:/bin/sh\n"
                              "qeuser:x:5001:5001::/tmp:/bin/sh\n"
                              "QeUser:x:5002:5002::/tmp:/bin/sh\n",
                              "root:x:0:\nqe:x:5001:\n"))
        return;
    const std::string right = cipherText("right");
    testutil::writeFile(file(), rec("qeuser", "qeText"));
    const std::string sock = path();
    chmod(run_.path().c_str(), 0755);  // everyone may reach the socket
    struct Case {
        uid_t uid;
        std::string msg, reply;
    } cases[] = {
        {5002, "30 QeUser", "4 6 Permission denied."},
        {5002, "30 qeuser", "4 6 Permission denied."},
        {5002, "3 QeUser " + right, "4 6 Permission denied."},
        {5001, "30 qeuser", "4 8 qeText"},
        {5001, "30 QEUSER", "4 6 Permission denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(c.uid) != 0 || setuid(c.uid) != 0)
                _exit(2);
            _exit(ask(sock, c.msg) == c.reply ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(content(), rec("qeuser", "qeText"));
}

TEST_F(PasswdService, SetDuringATableSave) {
    const std::string right = cipherText("right");
    testutil::writeFile(file(), rec("carol", "c"));
    ASSERT_EQ(loadPassword(), 0);
    std::string reply;
    std::thread client;
    {
        // The table holds the file while the service's set arrives.
        passwdFileLock lock;
        client = std::thread([&] { reply = ask(path(), "3 root " + right); });
        std::string b(64, '\0');
        b.replace(0, 1, "b");
        ASSERT_EQ(setPassToTab("bob", b.data()), 0);
        ASSERT_EQ(savePassword(), 0);
    }
    client.join();
    EXPECT_EQ(reply, "4 8 ");
    const std::string saved = content();
    EXPECT_NE(saved.find(rec("bob", "b")), std::string::npos);
    EXPECT_NE(saved.find(rec("carol", "c")), std::string::npos);
    EXPECT_NE(saved.find(rec("root", right, true)), std::string::npos);
    // The table sees the service's change.
    EXPECT_EQ(passwdFileUnchanged(), 0);
    char* got = getPassFromTab("root");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), right);
    free(got);
}

TEST_F(PasswdService, ClientResults) {
    testutil::writeFile(file(), "");
    char reply[1024];
    EXPECT_EQ(sendPipeRequest_(nullptr, "roq", 30, std::string(1021, 'x').c_str(), reply), 12);
    EXPECT_EQ(sendPipeRequest_(nullptr, "roq", 30, "nosuch", reply), 31);
    EXPECT_STREQ(reply, "4 31 ");
    EXPECT_EQ(sendPipeRequest_(".", "roq", 42, "x", reply), 9);  // no ".srvnpp" here
    EXPECT_EQ(sendPipeRequest_("elsewhere.example", "roq", 30, "x", reply), 9);
    EXPECT_EQ(sendPipeRequest_(nullptr, "roq-other", 30, "x", reply), 9);
    stopService();
    // A socket that is not the service: it answers nothing, or nonsense.
    for (const char* answer : {"", "hello", "5 8 x"}) {
        const std::string sock = path();
        const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        unlink(sock.c_str());
        ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(lfd, 1), 0);
        std::thread fake([&] {
            const int c = accept(lfd, nullptr, nullptr);
            char buf[1100];
            recv(c, buf, sizeof buf, 0);
            if (*answer)
                send(c, answer, strlen(answer) + 1, MSG_NOSIGNAL);
            close(c);
        });
        EXPECT_EQ(sendPipeRequest_(nullptr, "roq", 30, "root", reply), *answer ? 11 : 10) << answer;
        fake.join();
        close(lfd);
        unlink(sock.c_str());
    }
}

TEST(PipeStatusText, Texts) {
    struct Case {
        int code;
        const char* reply;
        const char* text;
    } cases[] = {
        {6, "4 6 The account is disabled.", "Error: The account is disabled."},
        {6, "4 6 ", "Failed with error 6."},
        {6, nullptr, "Failed with error 6."},
        {7, "4 7 ", "Unknown request."},
        {9, nullptr, "Cannot connect to NQX service."},
        {10, nullptr, "Failed in sending/receiving message."},
        {11, "hello", "Protocol error with NQX service."},
        {12, nullptr, "Bad request parameter."},
        {5, "4 5 ", "Failed with error 5."},
    };
    for (const auto& c : cases) {
        char buf[256];
        pipeStatusText(c.code, c.reply, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.code;
    }
    pipeStatusText(6, "4 6 x", nullptr, 10);  // no buffer: nothing written
}

// A socket that another daemon serves is left to it: a second service on
// the same name does not take it over, and the first one goes on answering.
// A socket nobody serves any more (a daemon that was killed) is replaced.
TEST_F(PasswdService, ALiveSocketIsLeftToItsDaemonAStaleOneIsReplaced) {
    struct stat before, after;
    ASSERT_EQ(lstat(path().c_str(), &before), 0);
    // The second service gives up at once; one that took the name over
    // would serve it until stopped.
    auto second = std::async(std::launch::async, [] { return passwdThrd(nullptr); });
    if (second.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        stopPasswdThrd_();
        second.wait();
        FAIL() << "a second service took over the socket";
    }
    ASSERT_EQ(lstat(path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ask(path(), "0"), "4 7 ");

    stopService();
    // What a killed daemon leaves: the file, and nobody listening on it.
    const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path().c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    close(stale);
    startService();  // answers on the name again
    EXPECT_EQ(ask(path(), "0"), "4 7 ");
}

TEST_F(PasswdService, ClusterIdNamesTheSocket) {
    stopService();
    testutil::setParam(NQP_ZEB_CLUSTER_ID, "my cluster");
    EXPECT_EQ(path(), run_.path() + "/run/roq-my_cluster.passwdnpp");
    startService();
    testutil::writeFile(file(), "");
    char reply[1024];
    EXPECT_EQ(sendPipeRequest_(nullptr, "roq-my cluster", 30, "nosuch", reply), 31);
}

TEST_F(PasswdService, ClientFlows) {
    // A client process: its parameters come from its own environment.
    testutil::TempDir env;
    testutil::writeFile(env.file("nqx.conf"), "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + env.path() +
                                                  "\nNQX_SERVERDIR=" + env.path() +
                                                  "\nNQX_PASSWD_DIR=" + dir_.path() +
                                                  "\nNQX_RUNDIR=" + run_.path() + "/run\n");
    resetConfEnv_();
    testutil::EnvVar envDir("NQX_ENVDIR", env.path().c_str());
    testutil::writeFile(file(), "");
    char msg[1024];
    EXPECT_EQ(refreshPipePassword("root", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Unable to obtain password from NQX database.");
    EXPECT_EQ(changePipePassword("root", "wrong", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Error: The user name or password is incorrect.");
    EXPECT_EQ(changePipePassword("root", "tab\there", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Failed to encrypt password.");
    EXPECT_EQ(changePipePassword("root", "right", msg, sizeof msg), 0) << msg;
    EXPECT_EQ(content(), rec("root", cipherText("right"), true));
    EXPECT_EQ(changePipePassword(nullptr, "right", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "The new password is the same as old one.");
    EXPECT_EQ(refreshPipePassword(nullptr, msg, sizeof msg), 0) << msg;
    {
        testutil::EnvVar unset("NQX_ENVDIR", nullptr);
        EXPECT_EQ(refreshPipePassword("root", msg, sizeof msg), -1);
        EXPECT_STREQ(msg, "Unable to obtain NQX environment.");
    }
}

}  // namespace
