// The external programs with fake programs written as shell scripts in a
// temporary server directory.
#include "nt/extprog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nt/idmap.h"
#include "nt/testhooks.h"
#include "platform/system.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

const char* const kContextVars[] = {
    "NQX_UAUTH_CLIENT",   "NQX_UAUTH_SERVER",  "NQX_UAUTH_AUX_DATA",    "NQX_UAUTH_AUX_STATUS",
    "NQX_UAUTH_AUX_PASS", "NQX_UAUTH_CHUNK",   "NQX_UAUTH_CLUSTERNAME", "NQB_SUB_ABORT_VALUE",
    "NQB_MANAGERID",      "NQX_EXECUTE_DOMAIN"};

class ExtProgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pfStartOnce(), 0);  // broken pipes are errors, not signals
        ASSERT_EQ(initProcTable_(nullptr), 0);
        resetIdLib_();
        for (const char* v : kContextVars)
            env_.push_back(std::make_unique<testutil::EnvVar>(v, nullptr));
        testutil::setParam(NQP_NQX_SERVERDIR, dir_.path().c_str());
        testutil::setParam(NQP_NQX_AUTH, nullptr);
        testutil::setParam(NQP_NQX_USER_DOMAIN, nullptr);
    }
    void TearDown() override {
        resetUAuth_();
        testutil::setParam(NQP_NQX_SERVERDIR, nullptr);
        testutil::setParam(NQP_NQX_AUTH, nullptr);
        EXPECT_EQ(procTableCount_(), 0);
    }
    void script(const std::string& name, const std::string& body) {
        std::string path = dir_.file(name);
        testutil::writeFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
    std::string file(const std::string& name) { return dir_.file(name); }
    testutil::TempDir dir_;
    std::vector<std::unique_ptr<testutil::EnvVar>> env_;
};

TEST_F(ExtProgTest, AuthMethodGivesTheKind) {
    script("uauth.sh", "echo \"$1 $2\" >> " + file("ran") + "\nprintf 'tok-%s' \"$2\"\n");
    struct Case {
        const char* method;
        int kind;
        bool ran;
    } cases[] = {
        {nullptr, NQX_AUTH_DEFAULT, false}, {"ident", NQX_AUTH_IDENT, false},
        {"none", NQX_AUTH_NONE, false},     {"NONE", NQX_AUTH_NONE, false},
        {"UAUTH", NQX_AUTH_DEFAULT, false}, {"krb", NQX_AUTH_DEFAULT, false},
        {"uauth", NQX_AUTH_UAUTH, true},
    };
    for (const Case& c : cases) {
        unlink(file("ran").c_str());
        testutil::setParam(NQP_NQX_AUTH, c.method);
        nqxAuth auth{};
        ASSERT_EQ(getAuth(&auth, "d1", nullptr), 0) << (c.method ? c.method : "unset");
        EXPECT_EQ(auth.kind, c.kind) << (c.method ? c.method : "unset");
        EXPECT_EQ(auth.uid, static_cast<int32_t>(getuid()));
        EXPECT_NE(auth.userName[0], '\0');
        EXPECT_EQ(testutil::exists(file("ran")), c.ran) << (c.method ? c.method : "unset");
        if (c.ran) {
            EXPECT_EQ(testutil::readFile(file("ran")), "-c d1\n");
            ASSERT_EQ(auth.credLen, 6);
            EXPECT_STREQ(auth.cred, "tok-d1");
        }
        free(auth.cred);
    }
}

TEST_F(ExtProgTest, AClientProgramWithoutOutputFails) {
    testutil::setParam(NQP_NQX_AUTH, "uauth");
    nqxAuth auth{};
    EXPECT_EQ(getAuth(&auth, "d", nullptr), -1);  // no program at all
    EXPECT_EQ(nqerrno.load(), NQE_EAUTH);
    script("uauth", "exit 0\n");
    EXPECT_EQ(getAuth(&auth, "d", nullptr), -1);
    EXPECT_EQ(nqerrno.load(), NQE_EAUTH);
    EXPECT_EQ(auth.cred, nullptr);
}

// The server logs "pid|line|data" and answers '1' for the data "good";
// the data "bye" is accepted and ends it.
class UAuthServerTest : public ExtProgTest {
  protected:
    void SetUp() override {
        ExtProgTest::SetUp();
        script("uauth.sh",
               "[ \"$1\" = -s ] || exit 1\n"
               "while IFS= read -r line; do\n"
               "  set -- $line\n"
               "  eval len=\\${$(($# - 4))}\n"
               "  data=$(dd bs=1 count=$len 2>/dev/null)\n"
               "  echo \"$$|$line|$data|$NQX_UAUTH_CLIENT\" >> " +
                   file("log") +
                   "\n"
                   "  if [ \"$data\" = good ] || [ \"$data\" = bye ]; then printf 1; "
                   "else printf 0; fi\n"
                   "  [ \"$data\" = bye ] && exit 0\n"
                   "done\n");
        testutil::setParam(NQP_NQX_AUTH, "uauth");
    }
    int check(const char* user, const char* data, uauthInfo* info = nullptr) {
        nqxAuth auth{};
        auth.uid = 11;
        auth.gid = 12;
        snprintf(auth.userName, sizeof auth.userName, "%s", user);
        auth.kind = NQX_AUTH_UAUTH;
        auth.credLen = static_cast<int32_t>(strlen(data));
        auth.cred = const_cast<char*>(data);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(1234);
        from.sin_addr.s_addr = htonl(0x7f000001);
        return verifyUAuth(&auth, reinterpret_cast<sockaddr*>(&from), info, "t");
    }
    std::vector<std::string> log() { return testutil::readLines(file("log")); }
    static std::string pidOf(const std::string& line) { return line.substr(0, line.find('|')); }
};

TEST_F(UAuthServerTest, AnswersWithTheServerKeptRunning) {
    EXPECT_EQ(check("ann", "good"), 0);
    EXPECT_EQ(check("a b", "bad"), -1);
    EXPECT_EQ(check("ann", "good"), 0);
    auto lines = log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], pidOf(lines[0]) + "|11 12 ann 127.0.0.1 1234 4 NULL NULL NULL NULL|good|");
    EXPECT_EQ(lines[1], pidOf(lines[0]) + "|11 12 a|b 127.0.0.1 1234 3 NULL NULL NULL NULL|bad|");
    EXPECT_EQ(pidOf(lines[2]), pidOf(lines[0]));
}

TEST_F(UAuthServerTest, ContextFieldsAndUnsafeFields) {
    char client[] = "cli", server[] = "srv", aux[] = "ad", st[] = "as";
    uauthInfo info{};
    info.client = client;
    info.server = server;
    info.auxData = aux;
    info.auxStatus = st;
    EXPECT_EQ(check("ann", "good", &info), 0);
    // A field that could split the request line is never sent.
    char badClient[] = "c\nd";
    info.client = badClient;
    EXPECT_EQ(check("ann", "good", &info), -1);
    info.client = client;
    EXPECT_EQ(check("ann\x01", "good", &info), -1);
    auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], pidOf(lines[0]) + "|11 12 ann 127.0.0.1 1234 4 cli srv ad as|good|cli");
}

TEST_F(UAuthServerTest, AnUnformattableAddressIsSentEmpty) {
    nqxAuth auth{};
    snprintf(auth.userName, sizeof auth.userName, "ann");
    auth.credLen = 4;
    auth.cred = const_cast<char*>("good");
    sockaddr_un from{};
    from.sun_family = AF_UNIX;
    EXPECT_EQ(verifyUAuth(&auth, reinterpret_cast<sockaddr*>(&from), nullptr, "t"), 0);
    auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], pidOf(lines[0]) + "|0 0 ann  0 4 NULL NULL NULL NULL|good|");
}

TEST_F(UAuthServerTest, AServerThatEndedIsRestarted) {
    EXPECT_EQ(check("ann", "bye"), 0);
    pid_t first = static_cast<pid_t>(std::stol(pidOf(log()[0])));
    // Wait for the process manager to collect it.
    for (testutil::Deadline d(std::chrono::seconds(60)); !d.passed() && kill(first, 0) == 0;)
        usleep(1000);
    EXPECT_EQ(check("ann", "good"), 0);
    auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(pidOf(lines[1]), pidOf(lines[0]));
}

TEST_F(UAuthServerTest, MethodsThatCheckNothingOrRefuse) {
    testutil::setParam(NQP_NQX_AUTH, "none");
    EXPECT_EQ(check("ann", "bad"), 0);
    testutil::setParam(NQP_NQX_AUTH, "NONE");
    EXPECT_EQ(check("ann", "good"), -1);
    testutil::setParam(NQP_NQX_AUTH, nullptr);
    EXPECT_EQ(check("ann", "good"), -1);
    EXPECT_FALSE(testutil::exists(file("log")));
}

TEST_F(ExtProgTest, TheAbortValueKeepsTheOutput) {
    script("usub.sh", "printf x\nexit 3\n");
    extOutput out{};
    EXPECT_EQ(runUsub(&out, nullptr), 0);  // no abort value: a plain run
    ASSERT_EQ(out.count, 1);
    EXPECT_STREQ(out.data, "x");
    free(out.data);

    setenv("NQB_SUB_ABORT_VALUE", "259", 1);  // taken modulo 256
    EXPECT_EQ(runUsub(&out, nullptr), -2);
    EXPECT_EQ(out.count, 0);
    ASSERT_EQ(getEDataAbort_()->count, 1);
    EXPECT_STREQ(getEDataAbort_()->data, "x");

    // A killed program counts as aborted too; other exits do not.
    std::string path = file("usub.sh");
    script("usub.sh", "printf y\nkill -9 $$\n");
    EXPECT_EQ(runUsub(&out, nullptr), -2);
    EXPECT_STREQ(getEDataAbort_()->data, "y");
    script("usub.sh", "printf z\nexit 4\n");
    EXPECT_EQ(runUsub(&out, nullptr), 0);
    EXPECT_STREQ(out.data, "z");
    EXPECT_EQ(getEDataAbort_()->count, 0);
    free(out.data);
}

TEST_F(ExtProgTest, SubmissionProgramsByNameAndPlace) {
    extOutput out{};
    EXPECT_EQ(runUsub(&out, nullptr), -1);
    EXPECT_EQ(nqerrno.load(), NQE_USUB_ACCESS);
    EXPECT_EQ(runMUsub_(&out, nullptr), -1);
    EXPECT_EQ(nqerrno.load(), NQE_USUB_ACCESS);
    script("musub", "printf 'bare %s' \"$#$1\"\n");
    script("musub.sh", "printf 'sh'\n");
    EXPECT_EQ(runMUsub_(&out, nullptr), 0);
    EXPECT_STREQ(out.data, "bare 0");
    free(out.data);
    EXPECT_EQ(runMUsub_(&out, dir_.path().c_str()), 0);
    EXPECT_STREQ(out.data, "bare 1-r");
    free(out.data);
    script("usub.sh", "exit 0\n");
    EXPECT_EQ(runUsub(&out, nullptr), 0);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.data, nullptr);
}

TEST_F(ExtProgTest, GroupProgram) {
    char* err = nullptr;
    EXPECT_EQ(runUGroup("a", "b", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err).rfind("Checking file " + file("ugroup.sh") + ", ", 0), 0u) << err;
    free(err);
    script("ugroup.sh", "exit 0\n");
    EXPECT_EQ(runUGroup("a", "b", &err), nullptr);
    EXPECT_EQ(err, nullptr);
    script("ugroup.sh", "printf 'g:%s:%s' \"$1\" \"$2\"\n");
    char* text = runUGroup("one two", "b", nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "g:one two:b");
    free(text);
}

TEST_F(ExtProgTest, ExecutionProgramGetsTheData) {
    EXPECT_EQ(runUexec("", 5, 3, "abc", nullptr), -1);
    EXPECT_EQ(nqerrno.load(), NQE_USUB_ACCESS);
    script("uexec.sh", "cat > " + file("in") + "\necho \"$#$1\" > " + file("args") + "\n");
    EXPECT_EQ(runUexec("", 5, 3, "abc", nullptr), 0);
    EXPECT_EQ(testutil::readFile(file("in")), "abc");
    EXPECT_EQ(testutil::readFile(file("args")), "0\n");
    EXPECT_EQ(runUexec("-r", 5, 0, nullptr, dir_.path().c_str()), 0);
    EXPECT_EQ(testutil::readFile(file("in")), "");
    EXPECT_EQ(testutil::readFile(file("args")), "1-r\n");
}

TEST(ExtProgText, BlanksAndBars) {
    char a[] = "a b  c";
    EXPECT_STREQ(blankToBar_(a), "a|b||c");
    EXPECT_STREQ(barToBlank_(a), "a b  c");
}

}  // namespace
