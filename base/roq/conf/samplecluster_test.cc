// The bundled sample cluster (sample/conf) read as the daemon reads it on
// its master candidate: parameter file, hosts file, shared file and cluster
// file, with the environment that scripts/run.sh gives it.  Nothing in it
// may draw a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/testsupport/clusterfixture.h"
#include "msg/masterlist.h"
#include "util/paramfile.h"

namespace {

class SampleCluster : public testutil::SharedFileFixture {
  protected:
    void TearDown() override {
        for (configParam* t : {nqParams, roqParams})
            for (configParam* row = t; row->name; row++) {
                free(row->value);
                row->value = nullptr;
            }
        resetMasterList_();
        resetAdmins_();
        resetClusterFile_();
        SharedFileFixture::TearDown();
    }
    testutil::EnvVar me_{"VIRTUAL_HOSTNAME", "roqhost1"};
    testutil::TempDir share_;
};

TEST_F(SampleCluster, ReadsWithoutWarnings) {
    const std::string conf = testutil::sampleConfDir();
    setNq(NQP_NQX_CONFDIR, nullptr);
    ASSERT_EQ(readfileconfenv(nqParams, roqParams, (conf + "/nqx.conf").c_str(), nullptr), 0);
    zebEnabled = 0;  // NQX_ENABLE_ZEB=n
    ASSERT_NE(nqParamValue(NQP_NQB_SHAREDIR), nullptr);
    // What scripts/run.sh gives through the environment; the share
    // directory holds the cluster's own directory, as the shipped one does
    // (a fresh one here: reading the host cache file creates it).
    setNq(NQP_NQX_CONFDIR, conf.c_str());
    setNq(NQP_NQX_SERVERDIR, conf.c_str());
    setNq(NQP_NQB_SHAREDIR, share_.path().c_str());
    ASSERT_EQ(mkdir(share_.file("sample").c_str(), 0755), 0);

    nsCacheOptions opts = {};
    opts.hostsDir = conf.c_str();
    ns_initCache_(&opts);
    ns_setResolver_(testutil::answerNothing);

    ASSERT_EQ(readShared(), 0);
    reCheckRes();
    ASSERT_EQ(parseMasterList_(), 0);
    setMyClusterName();
    EXPECT_STREQ(myClusterName, "sample");
    ASSERT_EQ(readCluster(0), 0);
    EXPECT_EQ(confCheckResult, 0);
    for (const std::string& message : log_.messagesUpTo(LOG_WARNING))
        ADD_FAILURE() << "logged: " << message;
    ASSERT_NE(myHostPtr, nullptr);
    EXPECT_STREQ(myHostPtr->hostName, "roqhost1");
    EXPECT_EQ(myHostPtr->hostNo, 0);
    ASSERT_EQ(myClusterPtr->nAdmins, 1);
    EXPECT_STREQ(myClusterPtr->adminNames[0], "root");
    EXPECT_EQ(myClusterPtr->adminIds[0], 0);
}

}  // namespace
