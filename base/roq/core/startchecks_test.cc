// The start-up's checks of the parameter table: the port text, the version,
// the local resources and the paired NQX_/ZEB_ keys, with the messages read
// from the daemon's log.
#include "base/roq/core/initconf.h"

#include <netdb.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/roqparam.h"
#include "base/roq/core/paramsync.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "tests/support/testutil.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

using testutil::EnvVar;

class StartChecks : public testutil::ParamRowsTest {};

TEST_F(StartChecks, PortTextAndVersionChecks) {
    EXPECT_EQ(checkPort("65535", "main"), 65535);
    EXPECT_EQ(checkPort("1", "main"), 1);
    for (const char* bad : {"0", "65536", "", "12ab", "-5"})
        EXPECT_EQ(checkPort(bad, "main"), 0) << bad;
    EXPECT_TRUE(
        logged("main: Invalid port number <65536> specified for NQX_ROQ_PORT. Fatal "
               "error. Change the NQX_ROQ_PORT setting in the nqx.conf file."));
    for (const char* ok : {"3.4", "3.4.0", "3", "3.3.9", "2.9"})
        checkZebVersion(ok);  // returns: accepted
}

// Without a configured port a debugging daemon takes 36000; an ordinary
// one needs the services entry roq/udp.
TEST_F(StartChecks, ThePortWithoutASetting) {
    set(RQP_ZEB_ROQ_PORT, nullptr);
    EXPECT_EQ(daemonPortFor(1), 36000);
    EXPECT_EQ(daemonPortFor(2), 36000);
    const struct servent* se = getservbyname("roq", "udp");
    EXPECT_EQ(daemonPortFor(0), se != nullptr ? ntohs(static_cast<uint16_t>(se->s_port)) : 0);
    if (se == nullptr) {
        EXPECT_TRUE(logged("the services file has no roq/udp entry"));
    }
    set(RQP_ZEB_ROQ_PORT, "7000");
    EXPECT_EQ(daemonPortFor(0), 7000);
    EXPECT_EQ(daemonPortFor(1), 7000);
}

TEST_F(StartChecks, NewerActiveVersionEndsTheDaemon) {
    for (const char* newer : {"3.5", "4", "3.4.1"})
        EXPECT_EXIT(checkZebVersion(newer), ::testing::ExitedWithCode(255), "") << newer;
}

TEST_F(StartChecks, LocalResourcesAndHarvestingConflict) {
    struct Case {
        const char* text;
        int conflictFree;
    } cases[] = {
        {"[resource scvg] [resource vmscvg]", 0},
        {"[resource scvg]", 1},
        {"[resource svrscvg] [resource scvg]", 0},
        {"[resource mem]", 1},
        {"[resource scvg", 0},  // a broken list fails the check
    };
    for (const Case& c : cases) {
        set(RQP_ZEB_LOCAL_RESOURCES, c.text);
        EXPECT_EQ(checkHarvestConflict(), c.conflictFree) << c.text;
    }

    std::vector<std::string> names, values;
    set(RQP_ZEB_LOCAL_RESOURCES, nullptr);
    ASSERT_EQ(parseLocalResources(&names, &values), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"server", "HOSTNAME"}));
    EXPECT_EQ(values, (std::vector<std::string>{"1", "h1"}));

    set(RQP_ZEB_LOCAL_RESOURCES, "[alone] [resource scvg]");
    ASSERT_EQ(parseLocalResources(&names, &values), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"resource", "HOSTNAME", "server"}));
    EXPECT_EQ(harvestHost, 1);
    EXPECT_TRUE(logged("parseLocalResources: Wrong resource format <[alone]>, skip this one"));
}

// NQX mode: the ZEB_ row takes the NQX_ value, or lends its own to an unset
// NQX_ row.  ZEB mode: the NQX_ row takes the ZEB_ value, with a warning
// when the two differ.
TEST_F(StartChecks, PairedKeysAreReconciled) {
    zebEnabled = 0;
    set(RQP_NQX_MASTER_LIST, "hostA hostB");
    set(RQP_ZEB_ROQ_PORT, "7000");
    set(RQP_NQX_ENVDIR, "/etc/nqx");
    setROQParams(nqxParamPairs);
    EXPECT_STREQ(roqParams[RQP_ZEB_MASTER_LIST].value, "hostA hostB");
    EXPECT_STREQ(roqParams[RQP_NQX_ROQ_PORT].value, "7000");
    EXPECT_STREQ(roqParams[RQP_ZEB_NQX_ENVDIR].value, "/etc/nqx");
    EXPECT_FALSE(logged("is different from"));

    zebEnabled = 1;
    set(RQP_ZEB_GET_CONF, "ROQ");
    set(RQP_NQX_GET_CONF, "NO");
    setROQParams(zebParamPairs);
    EXPECT_STREQ(roqParams[RQP_NQX_GET_CONF].value, "ROQ");
    EXPECT_TRUE(
        logged("setROQParams(): NQX_GET_CONF=NO is different from ZEB_GET_CONF=ROQ. "
               "ZEB_GET_CONF will overwrite NQX_GET_CONF."));
}

}  // namespace
