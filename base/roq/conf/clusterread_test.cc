// Finding the local cluster and reading its cluster file: the search
// through the Host sections, the duplicate rule, the local host's record,
// the sections with their errors, the lines handed to live
// reconfiguration, the live copy, and the fatal cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/testsupport/clusterfixture.h"
#include "liveconf/linelisten.h"
#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "liveconf/roqinit.h"

namespace {

class ClusterRead : public testutil::ClusterFixture {};

const char kThree[] = "node[01-03]  X64  NTX64  1  (linux)\n";

TEST_F(ClusterRead, LocalHostFoundThroughACondensedName) {
    clusterFile("c1", kThree);
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    setMyClusterName();
    EXPECT_STREQ(myClusterName, "c1");
    EXPECT_EQ(confCheckResult, 0);
    EXPECT_TRUE(complaints().empty()) << complaints()[0];
}

TEST_F(ClusterRead, HostInTwoClusterFilesStaysWithTheClusterListedLast) {
    // c2 comes last in the shared file and so first in the cluster list.
    clusterFile("c1", kThree + std::string("nosuch  X64  NTX64  1  ()\n"));
    clusterFile("c2", "node02  X64  NTX64  1  ()\n");
    readFixtureShared();
    setMyClusterName();
    EXPECT_STREQ(myClusterName, "c2");
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(log_.has("setMyClusterName(): " + dir_.file("nqx.cluster.c1") +
                         "(8): local host node02 defined in more than one cluster file. Previous "
                         "definition was in nqx.cluster.c2, ignoring current definition"));
    // Once the local cluster is known, other files' bad names are not news.
    EXPECT_FALSE(log_.has("Invalid hostname nosuch"));
}

TEST_F(ClusterRead, SearchMessagesWhileTheLocalClusterIsUnknown) {
    // c2 is searched first: its faults are reported, and a condensed name
    // that cannot expand is reported even after the local cluster is known.
    write("nqx.cluster.c2",
          "Begin\nEnd\nBegin Host\nHOSTNAME model\nnosuch X64\nother9\nnode[3-1] X64\nEnd Host\n"
          "Begin Host\nHOSTNAME = x\nEnd Host\nBegin Host\nmodel type\nEnd Host\n");
    clusterFile("c1", "node02  X64  NTX64  1  ()\nnode[5-4]  X64  NTX64  1  ()\n");
    readFixtureShared();
    setMyClusterName();
    EXPECT_STREQ(myClusterName, "c1");
    EXPECT_EQ(confCheckResult, -2);
    std::string c2 = dir_.file("nqx.cluster.c2");
    for (const std::string& m :
         {c2 + "(1): Section name expected after Begin; section ignored.",
          c2 + "(5): Invalid hostname nosuch in section host, host ignored",
          c2 + "(6): values do not match keys for section Host, record ignored",
          c2 + "(7): Invalid hostname node[3-1] in section host, host ignored",
          c2 + "(10): horizontal host section not implemented yet",
          c2 + "(13): key HOSTNAME_ is missing in section host, section ignored"})
        EXPECT_TRUE(log_.has(m)) << m;
    // c1 holds the local host on its first line: the section ends there.
    EXPECT_FALSE(log_.has("setMyClusterName(): " + dir_.file("nqx.cluster.c1")));
}

TEST_F(ClusterRead, NoClusterFileListingTheLocalHostStopsTheDaemon) {
    clusterFile("c1", "node01  X64  NTX64  1  ()\n");
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    EXPECT_EXIT(setMyClusterName(), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(
        log_.has("setMyClusterName(): unable to find the cluster file containing local "
                 "host node02"));
    EXPECT_TRUE(log_.has("setMyClusterName: ROQ has exited due to a fatal error."));
}

TEST_F(ClusterRead, ReadsTheLocalClusterAndFinishesTheLocalRecords) {
    std::string path =
        clusterFile("c1", kThree + std::string("client1  !  !  0  ()\n"),
                    "\nBegin RemoteClusters\nCLUSTERNAME EQUIV CACHE_INTERVAL RECV_FROM\n"
                    "c2 y -5 N\nEnd RemoteClusters\n");
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    setMyClusterName();
    ASSERT_EQ(readCluster(0), 0);
    EXPECT_EQ(confCheckResult, 0);
    EXPECT_TRUE(complaints().empty()) << complaints()[0];

    ASSERT_NE(myClusterPtr, nullptr);
    EXPECT_STREQ(myClusterPtr->clusterName, "c1");
    ASSERT_NE(myHostPtr, nullptr);
    EXPECT_STREQ(myHostPtr->hostName, "node02");
    EXPECT_EQ(myClusterPtr->status, 0xc090001u);
    uint16_t sum = 0;
    ASSERT_EQ(configCheckSum(path.c_str(), &sum), 0);
    EXPECT_EQ(myClusterPtr->checkSum, sum);

    // A host without a run window is open all week.
    for (int d = 1; d <= 7; d++) {
        ASSERT_NE(myHostPtr->runWindow.week[d], nullptr);
        EXPECT_FLOAT_EQ(myHostPtr->runWindow.week[d]->begin, -1.0f);
        EXPECT_FLOAT_EQ(myHostPtr->runWindow.week[d]->end, 25.0f);
        EXPECT_EQ(myHostPtr->runWindow.week[d]->next, nullptr);
    }
    EXPECT_EQ(myHostPtr->status[0] & HOST_STAT_LOCKED_WIND, 0u);

    ASSERT_EQ(myClusterPtr->nAdmins, 1);
    EXPECT_STREQ(myClusterPtr->adminNames[0], "root");
    EXPECT_EQ(myClusterPtr->adminIds[0], 0);
    EXPECT_EQ(myClusterPtr->managerId, 0);
    EXPECT_STREQ(myClusterPtr->managerName, "root");

    ASSERT_NE(myClusterPtr->indexNames, nullptr);
    for (int i = 0; i < allInfo.numIndx; i++)
        EXPECT_STREQ(myClusterPtr->indexNames[i], liTable[i].name);
    EXPECT_EQ(myClusterPtr->indexNames[allInfo.numIndx], nullptr);

    // Every configured host is marked so; the servers are in the file's
    // order behind the client list.
    int servers = 0;
    for (hostNode* h = myClusterPtr->hostList; h; h = h->nextPtr, servers++)
        EXPECT_EQ(h->configured, 1);
    EXPECT_EQ(servers, 3);
    ASSERT_NE(myClusterPtr->clientList, nullptr);
    EXPECT_STREQ(myClusterPtr->clientList->hostName, "client1");
    EXPECT_EQ(myClusterPtr->clientList->configured, 1);

    clusterNode* c2 = findClusterByName(clusterNodeList, "c2");
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(
        c2->status &
            (CLUST_STAT_EXCHANGE | CLUST_STAT_EQUIV | CLUST_STAT_ACCEPT | CLUST_STAT_INFO_FLAG8),
        static_cast<uint32_t>(CLUST_STAT_EXCHANGE | CLUST_STAT_EQUIV | CLUST_STAT_INFO_FLAG8));
    EXPECT_EQ(c2->cacheInterval, 60);
}

// The local host's own run window stays as configured: only a host whose
// window leaves every day closed is opened all week.
TEST_F(ClusterRead, TheLocalHostsRunWindowStaysAsConfigured) {
    write("nqx.cluster.c1",
          "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
          "Begin Host\nHOSTNAME  model  type  server  RESOURCES  RUNWINDOW\n"
          "node01  X64  NTX64  1  ()  ()\n"
          "node02  X64  NTX64  1  ()  (3:8:00-3:17:00)\n"
          "End Host\n");
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    setMyClusterName();
    ASSERT_EQ(readCluster(0), 0);
    ASSERT_NE(myHostPtr, nullptr);
    EXPECT_STREQ(myHostPtr->runWindow.windows, "3:8:00-3:17:00");
    // The window's other days stay closed ([25, 25]), not opened.
    for (int d = 1; d <= 7; d++) {
        const dayWindow* w = myHostPtr->runWindow.week[d];
        ASSERT_NE(w, nullptr) << "day " << d;
        EXPECT_FLOAT_EQ(w->begin, d == 3 ? 8.0f : 25.0f) << "day " << d;
        EXPECT_FLOAT_EQ(w->end, d == 3 ? 17.0f : 25.0f) << "day " << d;
        EXPECT_EQ(w->next, nullptr) << "day " << d;
    }
}

TEST_F(ClusterRead, RawLinesGoToLiveReconfigurationInOrder) {
    std::string text =
        "# cluster c1   \n"
        "Begin ClusterAdmins\nAdministrators = root   # the one\nEnd ClusterAdmins\n"
        "\n"
        "Begin Host\nHOSTNAME  model  type  server  RESOURCES\n"
        "node01 X64 NTX64 1 \\\n  (linux)\n"
        "node02\tX64\tNTX64\t1\t()\r\n"
        "End Host";  // no line feed at the end
    std::string path = write("nqx.cluster.c1", text);
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    setMyClusterName();
    ASSERT_EQ(readCluster(0), 0);
    std::vector<std::string> want;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        want.push_back(text.substr(start, nl - start));
    want.push_back(text.substr(start));
    std::vector<licLine> got = LiC_lineListLines_(LIC_CLUSTER_LINE_LIST);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].text, want[i]) << i;
        EXPECT_EQ(got[i].flag, 1);
    }
    EXPECT_STREQ(LiC_getObjectConf(LIC_OBJECT_HOST)->fileName.c_str(), "nqx.cluster.c1");
    EXPECT_STREQ(LiC_getLivePath(), "");
}

TEST_F(ClusterRead, LiveCopyIsPreferredZebFormFirst) {
    testutil::TempDir live;
    clusterFile("c1", "node01  X64  NTX64  1  ()\n");
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    const std::string copy =
        "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
        "Begin Host\nHOSTNAME model type server RESOURCES\nnode02 X64 NTX64 1 ()\nEnd Host\n";
    testutil::writeFile(live.file("nqx.cluster.c1"), "# nqx copy\n" + copy);
    testutil::writeFile(live.file("zeb.cluster.c1"), "# zeb copy\n" + copy);
    setRoq(RQP_NQX_LIVE_CONFDIR, live.path().c_str());
    // The live copies list the local host; the configuration directory's
    // file does not.
    setMyClusterName();
    EXPECT_STREQ(myClusterName, "c1");
    ASSERT_EQ(readCluster(0), 0);
    EXPECT_EQ(LiC_lineListLines_(LIC_CLUSTER_LINE_LIST)[0].text, "# zeb copy");
    EXPECT_STREQ(LiC_getObjectConf(LIC_OBJECT_HOST)->fileName.c_str(), "zeb.cluster.c1");
    EXPECT_EQ(LiC_getLivePath(), live.path());
}

TEST_F(ClusterRead, ClientOnlyLocalHostStopsTheDaemonButNotACheckRun) {
    clusterFile("c1", "node01  X64  NTX64  1  ()\nnode02  X64  NTX64  0  ()\n");
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    setMyClusterName();
    ASSERT_STREQ(myClusterName, "c1");
    EXPECT_EXIT(readCluster(0), ::testing::ExitedWithCode(255), "");
    const char kClient[] =
        "readCluster(): Local host node02 is configured as client-only; ROQ will not run on a "
        "client-only host";
    EXPECT_TRUE(log_.has(kClient));
    EXPECT_TRUE(log_.has("readCluster: ROQ has exited due to a fatal error."));
    ASSERT_EQ(readCluster(1), 0);
    ASSERT_NE(myHostPtr, nullptr);
    EXPECT_EQ(myHostPtr, myClusterPtr->clientList);
}

TEST_F(ClusterRead, LocalHostMissingFailsACheckRunAndStopsTheDaemon) {
    clusterFile("c1", "node02  X64  NTX64  1  ()\n");
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    setMyClusterName();
    // The file changes under the daemon before it is read.
    clusterFile("c1", "node01  X64  NTX64  1  ()\n");
    EXPECT_EQ(readCluster(1), -1);
    EXPECT_TRUE(
        log_.has("readCluster(): Local host node02 not configured in Host section of file "
                 "nqx.cluster.c1"));
    EXPECT_EXIT(readCluster(0), ::testing::ExitedWithCode(255), "");
}

TEST_F(ClusterRead, FilesThatStopTheDaemon) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"no Host section", "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n",
         "No hosts configured for cluster c1"},
        {"clients only",
         "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
         "Begin Host\nHOSTNAME model type server RESOURCES\nnode02 X64 NTX64 0 ()\nEnd Host\n",
         "No hosts configured for cluster c1"},
        {"no administrators",
         "Begin Host\nHOSTNAME model type server RESOURCES\nnode02 X64 NTX64 1 ()\nEnd Host\n",
         "ClusterAdmins section missing or not valid"},
        {"administrators keyword without a value line",
         "Begin ClusterAdmins\nADMINISTRATORS\nEnd ClusterAdmins\n"
         "Begin Host\nHOSTNAME model type server RESOURCES\nnode02 X64 NTX64 1 ()\nEnd Host\n",
         "domanager(): Administrators field in ClusterAdmins section is missing or is not valid."},
    };
    readFixtureShared(true);
    free(myClusterName);
    myClusterName = strdup("c1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("nqx.cluster.c1", c.text);
        auto count = [&] {
            int n = 0;
            for (const std::string& m : log_.messages())
                n += m.find(c.message) != std::string::npos;
            return n;
        };
        int before = count();
        // Each read runs in a child: this process keeps the shared tables.
        EXPECT_EXIT(readCluster(0), ::testing::ExitedWithCode(255), "");
        EXPECT_EQ(count(), before + 1);
    }
}

TEST_F(ClusterRead, SectionsAndTheirErrors) {
    std::string path = write(
        "nqx.cluster.c1",
        "Begin ClusterManager\nMANAGER\n(root nobody_here root)\nEnd ClusterManager\n"
        "Begin ClusterAdmins\nAdministrators = daemon\nEnd ClusterAdmins\n"
        "Begin\nEnd\n"
        "Begin Colors\nred\nEnd Colors\n"
        "Begin Parameters\nEXINTERVAL = 10\nEnd Parameters\n"
        "Begin Host\nHOSTNAME model type server RESOURCES\nnode02 X64 NTX64 1 ()\nEnd Host\n");
    clusterFile("c2", "other9  X64  NTX64  1  ()\n");
    readFixtureShared();
    free(myClusterName);
    myClusterName = strdup("c1");
    setMyClusterForTest_(findClusterByName(clusterNodeList, "c1"));
    ASSERT_EQ(readCluster2(myClusterPtr), 0);
    EXPECT_EQ(confCheckResult, -2);
    for (const std::string& m :
         {std::string("readCluster2(): section <clustermanager> and <clusteradmins> cannot be "
                      "configured in the same time, ignoring the second section <ClusterAdmins>"),
          "readCluster2(): " + path + "(8): Keyword expected after Begin. Ignoring section",
          "readCluster2() " + path + "(10): Invalid section name Colors, ignoring section",
          std::string("putInLists: Duplicate user name <root> for NQX administrator; ignored")})
        EXPECT_TRUE(log_.has(m)) << m;
    // The vertical section's End line is read with it: no stray-line
    // warning for line 4; the refused section's lines draw theirs.
    EXPECT_FALSE(log_.has("line 4 at file"));
    EXPECT_TRUE(log_.has("getBeginLineWarning: line 6 at file " + path));
    EXPECT_EQ(exchIntvl, 10.0f);
    ASSERT_EQ(clusterAdmins.nAdmins, 2);
    EXPECT_STREQ(clusterAdmins.adminNames[0], "root");
    EXPECT_EQ(clusterAdmins.adminIds[0], 0);
    EXPECT_STREQ(clusterAdmins.adminNames[1], "nobody_here");
    EXPECT_EQ(clusterAdmins.adminIds[1], -1);  // unknown here: matches no uid
    EXPECT_EQ(clusterAdmins.adminGIds[1], -1);
}

}  // namespace

namespace {

// A dynamic host joins with a shared resource of its own: the cluster file
// it leaves behind reads back without a complaint.
TEST_F(ClusterRead, AJoinedHostReadsBackClean) {
    // The host cache file's name is kept once worked out: this cluster's.
    resetHostCache_();
    clusterFile("c1", "node01  X64  NTX64  1  (linux)\nnode02  X64  NTX64  1  (linux)\n",
                "\nBegin ResourceMap\nRESOURCENAME  LOCATION\nlic  (2@[node01])\nEnd "
                "ResourceMap\n");
    write("nqx.shared",
          "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
          "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
          "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
          "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
          "linux Boolean - - (Linux)\nlic Numeric - N (Licences)\nEnd Resource\n"
          "Begin Cluster\nCLUSTERNAME\nc1\nEnd Cluster\n");
    ASSERT_EQ(readShared(), 0);
    reCheckRes();
    confCheckResult = 0;
    setMyClusterName();

    // The join's edits, in the order the add-host handler makes them.
    char model[] = "model", type[] = "type", resmap[] = "RESOURCEMAP";
    char x64[] = "X64", ntx64[] = "NTX64", lic[] = "3*lic";
    char* names[] = {model, type, resmap};
    char* vals[] = {x64, ntx64, lic};
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    ASSERT_EQ(addHostToClstFile("c1", "node03", 1, 3, names, vals), 1);
    ASSERT_EQ(addRsrcmapToClstFile("c1", 1, "lic", "3@[node03]", "node03"), 1);
    ASSERT_EQ(endClusterFileChange("c1"), 1);
    const std::string text = testutil::readFile(dir_.file("nqx.cluster.c1"));
    EXPECT_NE(text.find("node03 X64 NTX64 1 ()\n"), std::string::npos) << text;
    EXPECT_NE(text.find("3@[node03]"), std::string::npos) << text;

    ASSERT_EQ(readCluster(0), 0);
    resetHostCache_();
    EXPECT_EQ(confCheckResult, 0);
    EXPECT_TRUE(complaints().empty()) << complaints()[0];
}

// A refused host's first character enters the checksum as a signed
// character, so a name in UTF-8 lowers it; the 16-bit sum wraps.
TEST(ClusterCheckSum, RefusedHostsChangeTheSum) {
    clusterNode cluster = {};
    struct Case {
        uint16_t before;
        const char* name;
        uint16_t after;
    } cases[] = {
        {100, "host", 100 + 'h'}, {100, "\xc3\xa9t\xc3\xa9", 100 - 61},
        {10, "\xff", 9},          {0, "\x80x", 65408},
        {65535, "a", 'a' - 1},    {7, "", 7},
        {7, nullptr, 7},
    };
    for (const Case& c : cases) {
        cluster.checkSum = c.before;
        countRefusedHostInCheckSum(&cluster, c.name);
        EXPECT_EQ(cluster.checkSum, c.after) << (c.name ? c.name : "(null)");
    }
    countRefusedHostInCheckSum(nullptr, "host");  // no cluster: nothing to count in
    takeMasterCheckSum(&cluster, 0xbeef);
    EXPECT_EQ(cluster.checkSum, 0xbeef);
}

}  // namespace
