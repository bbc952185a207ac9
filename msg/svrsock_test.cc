// The server-socket record and the process helpers of the socket layer.

#include "msg/svrsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/addr.h"
#include "msg/procutil.h"
#include "tests/support/testutil.h"
#include "util/errors.h"

namespace {

TEST(SvrSockTest, PortZeroIsReadBackAndConnectionsAreAccepted) {
    testutil::EnvVar host("VIRTUAL_HOSTNAME", "hostA");
    svrSock* rec = svrsockCreate_(0, 0, nullptr, 42);
    ASSERT_NE(rec, nullptr);
    EXPECT_GT(rec->port, 0);
    EXPECT_EQ(rec->backlog, 1024);
    EXPECT_EQ(rec->value, 42);
    const auto* bound = reinterpret_cast<const struct sockaddr*>(rec->addr);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(getSockAddrPort_(bound))), rec->port);

    char* name = svrsockName_(rec);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), "hostA:" + std::to_string(rec->port));
    free(name);

    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(rec->port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin), 0);
    int a = svrsockAccept_(rec);
    EXPECT_GE(a, 0);
    close(a);
    close(c);
    svrsockClose_(rec);
}

TEST(SvrSockTest, BoundToAGivenAddress) {
    struct sockaddr_storage ss;
    ASSERT_EQ(textToSockAddr_(AF_INET, "127.0.0.1", reinterpret_cast<struct sockaddr*>(&ss)), 1);
    svrSock* first = svrsockCreate_(0, 5, reinterpret_cast<struct sockaddr*>(&ss), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->backlog, 5);
    // The same address and port again: taken.
    struct sockaddr_storage again;
    socklen_t len = sizeof again;
    ASSERT_EQ(getsockname(first->sock, reinterpret_cast<struct sockaddr*>(&again), &len), 0);
    nqerrno = 0;
    EXPECT_EQ(svrsockCreate_(0, 5, reinterpret_cast<struct sockaddr*>(&again), 0), nullptr);
    EXPECT_EQ(nqerrno, NQE_SOCK_SYS);
    svrSock* second = svrsockCreate_(0, 5, reinterpret_cast<struct sockaddr*>(&ss), 0);
    ASSERT_NE(second, nullptr);
    svrsockClose_(second);
    svrsockClose_(first);

    nqerrno = 0;
    EXPECT_EQ(svrsockAccept_(nullptr), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    EXPECT_EQ(svrsockName_(nullptr), nullptr);
    svrsockClose_(nullptr);
}

TEST(ProcUtilTest, ColonFields) {
    struct Case {
        const char* text;
        int n;
        const char* want;
    } cases[] = {
        {"0-3:4-7:8", 1, "0-3"},    {"0-3:4-7:8", 3, "8"},
        {"0-3:4-7:8", 4, nullptr},  {"0-3:4-7:8", 0, "0-3:4-7:8"},
        {"0-3:4-7:8", -1, nullptr}, {"", 0, nullptr},
        {nullptr, 1, nullptr},      {"a::b", 2, ""},
        {"solo", 1, "solo"},
    };
    for (const Case& c : cases) {
        char* got = getNthColonField_(c.text, c.n);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << (c.text ? c.text : "(null)") << " " << c.n;
        } else {
            ASSERT_NE(got, nullptr) << c.text << " " << c.n;
            EXPECT_STREQ(got, c.want);
        }
        free(got);
    }
    // Only the first 511 characters count.
    std::string longText(600, 'x');
    longText[520] = ':';
    char* whole = getNthColonField_(longText.c_str(), 0);
    EXPECT_EQ(strlen(whole), 511u);
    free(whole);
    EXPECT_EQ(getNthColonField_(longText.c_str(), 2), nullptr);

    EXPECT_EQ(setCpuAffinity("roq", "0-3"), 0);
    EXPECT_EQ(blockAllSignals_(), 0);
    EXPECT_EQ(blockSignal_(14), 0);
}

}  // namespace
