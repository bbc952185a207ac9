// Locating a cluster's cluster file among the configuration directories.
#include "base/roq/conf/clusterfile.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <cstdlib>
#include <cstring>

#include "base/roq/conf/roqparams.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

void set(configParam* table, int row, const char* value) {
    free(table[row].value);
    table[row].value = value ? strdup(value) : nullptr;
}

TEST(ClusterFile, LiveCopyThenZebThenNqx) {
    testutil::LogCapture log;
    testutil::TempDir live, zeb, nqx;
    testutil::writeFile(nqx.file("nqx.cluster.c1"), "nqx\n");
    testutil::writeFile(zeb.file("zeb.cluster.c1"), "zeb\n");
    testutil::writeFile(live.file("nqx.cluster.c1"), "live\n");
    set(nqParams, NQP_NQX_CONFDIR, nqx.path().c_str());
    set(nqParams, NQP_ZEB_CONFDIR, zeb.path().c_str());
    set(roqParams, RQP_NQX_LIVE_CONFDIR, live.path().c_str());
    struct Case {
        const char* kind;
        std::string path;
    } cases[] = {{"nqx", live.file("nqx.cluster.c1")},
                 {"zeb", zeb.file("zeb.cluster.c1")},
                 {"nqx", nqx.file("nqx.cluster.c1")}};
    for (const Case& c : cases) {
        char path[PATH_MAX], kind[5];
        FILE* fp = openClusterFile("c1", path, kind);
        ASSERT_NE(fp, nullptr);
        fclose(fp);
        EXPECT_EQ(path, c.path);
        EXPECT_STREQ(kind, c.kind);
        unlink(path);
    }
    char path[PATH_MAX];
    EXPECT_EQ(openClusterFile("c1", path, nullptr), nullptr);
    EXPECT_FALSE(log.has("openClusterFile"));  // missing files are not errors

    // A path through a regular file is an error worth a line.
    testutil::writeFile(nqx.file("plain"), "x\n");
    set(nqParams, NQP_NQX_CONFDIR, nqx.file("plain").c_str());
    EXPECT_EQ(openClusterFile("c1", path, nullptr), nullptr);
    EXPECT_TRUE(log.has("openClusterFile: open(" + nqx.file("plain") + "/nqx.cluster.c1) failed."));
    set(nqParams, NQP_NQX_CONFDIR, nullptr);
    set(nqParams, NQP_ZEB_CONFDIR, nullptr);
    set(roqParams, RQP_NQX_LIVE_CONFDIR, nullptr);
}

}  // namespace
