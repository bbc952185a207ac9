// The administration tools' client calls refuse bad arguments before
// anything is sent (no daemon runs: a call that sent would fail otherwise,
// and with another error).
#include "nt/ntclient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/errors.h"

namespace {

TEST(NtClient, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    char* one[] = {const_cast<char*>("a")};
    char buf[16];
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"update, null host", [&] { return ntUpdateConf(nullptr, "1", 1, one, one); }},
        {"update, empty port", [&] { return ntUpdateConf("h", "", 1, one, one); }},
        {"update, count 0", [&] { return ntUpdateConf("h", "1", 0, one, one); }},
        {"update, no values", [&] { return ntUpdateConf("h", "1", 1, one, nullptr); }},
        {"admins, no names", [&] { return ntUpdateAdmins("h", "1", 1, nullptr); }},
        {"admins, count -1", [&] { return ntUpdateAdmins("h", "1", -1, one); }},
        {"add, empty host name", [&] { return ntAddHost("h", "1", "", 1, one, one); }},
        {"add, null host name", [&] { return ntAddHost("h", "1", nullptr, 1, one, one); }},
        {"remove, empty host name", [&] { return ntRemoveHost("h", "1", ""); }},
        {"remove, empty host", [&] { return ntRemoveHost("", "1", "x"); }},
        {"cluster name, null port", [&] { return ntGetClusterName("h", nullptr, buf, 16); }},
        {"windows hosts, null host", [&] { return ntGetWinHosts(nullptr, "1", buf, 16); }},
    };
    for (const Case& c : cases) {
        nqerrno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(nqerrno, NQE_BAD_ARGS) << c.what;
    }
}

}  // namespace
