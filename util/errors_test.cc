// Library error texts, system and socket error texts.
#include "util/errors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errmap.h"

namespace {

TEST(ErrorTexts, CodesToTexts) {
    struct Case {
        int code;
        int sub;
        const char* text;
    } cases[] = {
        {0, 0, "Error 0"},
        {23, 0, "Memory allocation failed"},
        {151, 0, "Roq failed to initialize cpu binding information"},
        {152, 0, "Error 152"},
        {-1, 0, "Error -1"},
        {65, 0, "Error 65"},
        {112, 0, "Error 112"},
        {136, 0, ""},
        {5, 1, "Master ROQ is down; try later"},
        {5, 0, "ROQ is down; try later"},
        {132, 0, "Miss error message for NQE_SLOTS_IN_RUSAGE"},
        {94, 0, "nqx.sudoers must only be readable by root"},
        {107, 0,
         "The NQX file server cannot accept any new connections because there are no more "
         "CALs. We suggest that you license Windows NT Server on a\"per seat\"basis, instead "
         "of\"per server\""},
    };
    for (const Case& c : cases) {
        nqerrno = c.code;
        nqerrnoSub = c.sub;
        EXPECT_STREQ(nq_errtext(), c.text) << c.code;
    }
}

TEST(ErrorTexts, SystemCallCodesAppendTheSystemText) {
    nqerrno = NQE_FILE_SYS;
    errno = ENOENT;
    EXPECT_EQ(std::string(nq_errtext()),
              std::string("File operation failed: error 2: ") + strerror(ENOENT));
    EXPECT_EQ(errno, ENOENT);
    nqerrno = NQE_SOCK_SYS;
    errno = EADDRINUSE;
    EXPECT_STREQ(nq_errtext(), "A socket operation has failed: Address already in use");
}

// Errors that have a socket number but no row in the socket table, and any
// error behind a code that is not a socket call, read as the system's text.
TEST(ErrorTexts, EveryErrnoSaysWhatFailed) {
    struct Case {
        int code;
        int err;
        bool socketText;
    } cases[] = {
        {NQE_SOCK_SYS, EACCES, false},     {NQE_SOCK_SYS, EINVAL, false},
        {NQE_SOCK_SYS, EINTR, false},      {NQE_SOCK_SYS, EBADF, false},
        {NQE_SOCK_SYS, EMFILE, false},     {NQE_CONNECT_SYS, EAFNOSUPPORT, false},
        {NQE_FILE_SYS, EACCES, false},     {NQE_FILE_SYS, ECONNREFUSED, false},
        {NQE_SELECT_SYS, EINTR, false},    {NQE_SELECT_SYS, EBADF, false},
        {NQE_ACCEPT_SYS, EMFILE, false},   {NQE_MSG_SYS, ECONNRESET, true},
        {NQE_SIG_SYS, EINVAL, false},      {NQE_WAIT_SYS, ECHILD, false},
        {NQE_REGISTRY_SYS, ENOSPC, false},
    };
    for (const Case& c : cases) {
        nqerrno = c.code;
        errno = c.err;
        std::string text = nq_errtext();
        EXPECT_EQ(text.find("winsock"), std::string::npos) << text;
        std::string want = nqErrorTexts[c.code];
        if (c.socketText)
            want += std::string(": ") + strerror(c.err);
        else
            want += ": error " + std::to_string(c.err) + ": " + strerror(c.err);
        EXPECT_EQ(text, want) << c.code << " " << c.err;
    }
}

TEST(ErrorTexts, RefusedConnectOnLoopback) {
    // Find a port nobody listens on: bind, note it, close.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    close(probe);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int err = errno;
    close(s);
    ASSERT_EQ(err, ECONNREFUSED);
    errno = err;
    nqerrno = NQE_SOCK_SYS;
    std::string text = nq_errtext();
    EXPECT_EQ(text, "A socket operation has failed: Connection refused");
    EXPECT_EQ(wsaFromErrno(err), 10061);
}

TEST(ErrorTexts, WindowsErrorCodes) {
    struct Case {
        unsigned code;
        std::string text;
    } cases[] = {
        {10061, "Connection refused"},          {10035, "Operation would block"},
        {10093, "Winsock DLL not initialized"}, {10047, "winsock error 10047"},
        {10000, "winsock error 10000"},         {2, std::string("error 2: ") + strerror(2)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(winErrText_(c.code), c.text) << c.code;
}

const char* longText(int) {
    return "a very long system text that goes on and on and on and on and on and on and on "
           "and on and on and on and on and on and on and on and on and on";
}

TEST(ErrorTexts, LongSystemTextIsCutAt127) {
    sysErrTextFn old = setSysErrTextHook_(longText);
    EXPECT_EQ(strlen(winErrText_(5)), 127u);
    setSysErrTextHook_(old);
}

TEST(ErrorTexts, PrintErrWritesPrefixAndText) {
    char buf[256] = {};
    FILE* mem = fmemopen(buf, sizeof buf, "w");
    FILE* saved = stderr;
    stderr = mem;
    nqerrno = NQE_BAD_ARGS;
    nq_printerr("cmd");
    nq_printerr(nullptr);
    fflush(mem);
    stderr = saved;
    fclose(mem);
    EXPECT_STREQ(buf, "cmd: Bad arguments\nBad arguments\n");
}

TEST(ErrnoMap, NativeToWindowsSocketNumbers) {
    struct Case {
        int err;
        int wsa;
    } cases[] = {{ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {ECONNRESET, 10054},
                 {EWOULDBLOCK, 10035},  {EINTR, 10004},     {EADDRINUSE, 10048}};
    for (const Case& c : cases)
        EXPECT_EQ(wsaFromErrno(c.err), c.wsa) << c.err;
    EXPECT_EQ(wsaFromErrno(ENOENT), 0);
}

// Windows system numbers have Windows' texts: 87 is a bad parameter, not
// errno 87 (EUSERS), and 1326 has a text although no errno has that number.
TEST(ErrnoMap, WindowsSystemNumbersHaveTheirOwnTexts) {
    EXPECT_STREQ(winSystemErrorText(87), "The parameter is incorrect.");
    EXPECT_STREQ(winSystemErrorText(1326), "The user name or password is incorrect.");
    EXPECT_STREQ(winSystemErrorText(2), "The system cannot find the file specified.");
    EXPECT_EQ(winSystemErrorText(12345), nullptr);
}

}  // namespace
