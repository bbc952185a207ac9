// Tests only: an installation of two clusters, c1 and c2, read from a
// fixture shared file, whose hosts come from the cluster's own hosts file
// (the resolver under the name cache answers nothing), with the local host
// named through VIRTUAL_HOSTNAME.  Tests write the cluster files.
#pragma once

#include <netdb.h>

#include <string>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/testsupport/sharedfixture.h"
#include "liveconf/linelisten.h"
#include "msg/namecache.h"

namespace testutil {

inline int answerNothing(const char*, int, nsAnswer*) {
    return EAI_NONAME;
}

class ClusterFixture : public SharedFileFixture {
  protected:
    void SetUp() override {
        SharedFileFixture::SetUp();
        write("hosts",
              "# the fixture cluster's hosts\n"
              "10.1.0.1 node01\n10.1.0.2 node02\n10.1.0.3 node03\n"
              "10.1.0.9 other9\n10.1.0.10 client1\n");
        nsCacheOptions opts = {};
        opts.hostsDir = dir_.path().c_str();
        ns_initCache_(&opts);
        ns_setResolver_(answerNothing);
        setNq(NQP_ZEB_WORKDIR, dir_.path().c_str());
    }
    void TearDown() override {
        setNq(NQP_ZEB_WORKDIR, nullptr);
        setRoq(RQP_NQX_LIVE_CONFDIR, nullptr);
        resetAdmins_();
        resetClusterFile_();
        LiC_resetLineLists_();
        SharedFileFixture::TearDown();
    }
    // The shared file of c1 and c2 (c2 listed last, so searched first);
    // the cluster files must be written first, as the Cluster section
    // takes each cluster's servers from its file unless serversColumn.
    void readFixtureShared(bool serversColumn = false) {
        write("nqx.shared",
              std::string("Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
                          "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
                          "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
                          "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                          "linux Boolean - - (Linux)\nEnd Resource\nBegin Cluster\n") +
                  (serversColumn ? "CLUSTERNAME SERVERS\nc1 (node01)\nc2 (other9)\n"
                                 : "CLUSTERNAME\nc1\nc2\n") +
                  "End Cluster\n");
        ASSERT_EQ(readShared(), 0);
        reCheckRes();  // as start-up does after the shared file
        confCheckResult = 0;
    }
    // A cluster file with root as administrator and the given Host lines.
    std::string clusterFile(const std::string& cluster, const std::string& hostLines,
                            const std::string& more = "") {
        return write("nqx.cluster." + cluster,
                     "# cluster " + cluster +
                         "\nBegin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n\n"
                         "Begin Host\nHOSTNAME  model  type  server  RESOURCES\n" +
                         hostLines + "End Host\n" + more);
    }
    // The messages at LOG_WARNING or more severe.
    std::vector<std::string> complaints() const { return log_.messagesUpTo(LOG_WARNING); }

    EnvVar me_{"VIRTUAL_HOSTNAME", "node02"};
};

}  // namespace testutil
