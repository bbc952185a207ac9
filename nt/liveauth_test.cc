// The live request's client coder, which fills the caller's block through
// the id mapping.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>

#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/testsupport/xdrtest.h"
#include "nt/extprog.h"
#include "nt/idmap.h"
#include "nt/ntclient.h"
#include "tests/support/testutil.h"

namespace {

using xdrtest::Bytes;

// The live request's client coder: the block of the user running the test
// (uid, gid and the cluster user name the id mapping gives), then the
// request; without a local host name nothing is coded.
TEST(Auth, LiveRequestCarriesTheCallersBlock) {
    // The id mapping sets NQX_EXECUTE_DOMAIN in the process's environment;
    // put it back for the mapping tests of this program.
    testutil::EnvVar execDomain("NQX_EXECUTE_DOMAIN", nullptr);
    const char* keys[] = {"hostname"};
    const char* values[] = {"h4"};
    nqxLiveConf req = {};
    req.action = 3;
    req.object_type = 2;
    req.identity = const_cast<char*>("h4");
    req.nParams = 1;
    req.keys = const_cast<char**>(keys);
    req.values = const_cast<char**>(values);
    ZEBHeader h = xdrtest::header(34);
    char me[NQX_AUTH_USER_LEN] = "";
    ASSERT_EQ(getNQXUser_(me, sizeof me), 0);
    {
        testutil::EnvVar host("VIRTUAL_HOSTNAME", "h1");
        bool ok = false;
        Bytes wire =
            xdrtest::encode([&](XDR* x) { return liveConfReqWithAuth_(x, &req, &h); }, 65536, &ok);
        ASSERT_TRUE(ok);
        nqxAuth a = {};
        nqxLiveConf back = {};
        ASSERT_EQ(
            xdrtest::decode(
                wire,
                [&](XDR* x) { return xdr_nqxAuth(x, &a, &h) && xdr_nqxLiveConf(x, &back, &h); }),
            1);
        EXPECT_EQ(a.uid, static_cast<int32_t>(getuid()));
        EXPECT_EQ(a.gid, static_cast<int32_t>(getgid()));
        EXPECT_STREQ(a.userName, me);
        EXPECT_EQ(a.options & 1, 1);
        EXPECT_STREQ(back.identity, "h4");
        ASSERT_EQ(back.nParams, 1);
        EXPECT_STREQ(back.values[0], "h4");
        freeupNqxLiveConf(&back);
        free(a.cred);
    }
    testutil::EnvVar noHost("VIRTUAL_HOSTNAME", nullptr);
    ns_resetCache_();
    nsResolverFn old = ns_setResolver_([](const char*, int, nsAnswer*) { return EAI_NONAME; });
    bool ok = true;
    xdrtest::encode([&](XDR* x) { return liveConfReqWithAuth_(x, &req, &h); }, 65536, &ok);
    EXPECT_FALSE(ok);
    ns_setResolver_(old);
    ns_resetCache_();
}

}  // namespace
