// The host cache file: its name, the lines hosts add and lose, and reading
// it back into the cluster at start-up and on a new master.
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/sharedfile.h"
#include "msg/namecache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/roq/conf/testsupport/dynfixture.h"
#include "base/roq/conf/testsupport/filelimit.h"

namespace {

using testutil::dirEntries;
using testutil::DynFixture;
using testutil::Pairs;
using testutil::sa;
using testutil::v4;
using testutil::withFileSizeLimit;

const std::string kHeader = kHostCacheHeader;

TEST_F(DynFixture, FileNameFollowsWorkDirSharedDirAndTheOrchestrationSwitch) {
    EXPECT_EQ(std::string(getHostCacheFileName()), cachePath());
    // Once found the path stays, whatever the parameters say later.
    setNq(NQP_ZEB_WORKDIR, "/elsewhere");
    EXPECT_EQ(std::string(getHostCacheFileName()), cachePath());

    struct Case {
        const char* workdir;
        const char* sharedir;
        int zeb;
        std::string want;
        const char* message;
    } cases[] = {
        {"/w", nullptr, 1, "/w/roq/hostcache", nullptr},
        {nullptr, "/s", 1, "", "ZEB_WORKDIR is not defined and Zeb is enabled."},
        {nullptr, "/s", 0, "/s/c1/logdir/hostcache", nullptr},
        {nullptr, nullptr, 0, "",
         "cannot open hostcache(NQB_SHAREDIR/c1/logdir/hostcache) file, NQB_SHAREDIR not "
         "defined."},
    };
    int savedZeb = zebEnabled;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        resetHostCache_();
        setNq(NQP_ZEB_WORKDIR, c.workdir);
        setNq(NQP_NQB_SHAREDIR, c.sharedir);
        zebEnabled = c.zeb;
        EXPECT_EQ(std::string(getHostCacheFileName()), c.want);
        if (c.message) {
            EXPECT_TRUE(log_.has(c.message));
        }
    }
    zebEnabled = 0;
    setMyClusterForTest_(nullptr);
    resetHostCache_();
    setNq(NQP_NQB_SHAREDIR, "/s");
    EXPECT_STREQ(getHostCacheFileName(), "");
    EXPECT_TRUE(
        log_.has("cannot open hostcache(NQB_SHAREDIR/clustername/logdir/hostcache) file, "
                 "cannot get cluster name."));
    zebEnabled = savedZeb;
    setMyClusterForTest_(cluster_);
}

TEST_F(DynFixture, FirstJoinCreatesTheDirectoryTheFileAndItsHeader) {
    ASSERT_FALSE(testutil::exists(dir_.file("work") + "/roq"));
    Pairs p{{"model", "X64"},
            {"type", "NTX64"},
            {"resource", "linux"},
            {"resource", "!fs"},
            {"resourcemap", "5*licenses"},
            {"server", "2"}};
    sockaddr_storage ss = v4("10.0.0.2");
    ASSERT_EQ(1, addHostToCacheFile("hostb", sa(ss), p.n(), p.keys(), p.values(), HFLAG_ADDR_GIVEN,
                                    1234));
    EXPECT_EQ(cacheText(), kHeader + "hostb\tX64\tNTX64\t(linux !fs licenses=5)\t10.0.0.2\t1234\n");
    // The next join appends; an address not given by the host is "-".
    Pairs q{{"model", "PC"}};
    ASSERT_EQ(1, addHostToCacheFile("hostc", sa(ss), q.n(), q.keys(), q.values(), 0, 99));
    EXPECT_EQ(cacheText(), kHeader +
                               "hostb\tX64\tNTX64\t(linux !fs licenses=5)\t10.0.0.2\t1234\n"
                               "hostc\tPC\t!\t()\t-\t99\n");
    // Only the file itself is left in the directory: no temporary files.
    EXPECT_EQ(dirEntries(dir_.file("work") + "/roq"), std::vector<std::string>{"hostcache"});
}

// The directory of the file cannot be made (its parent is gone): the line
// names the directory and the reason.
TEST_F(DynFixture, ACacheDirectoryThatCannotBeMadeIsNamedWithTheReason) {
    ASSERT_EQ(rmdir(dir_.file("work").c_str()), 0);
    Pairs p{{"model", "X64"}};
    EXPECT_EQ(0, addHostToCacheFile("hostb", nullptr, p.n(), p.keys(), p.values(), 0, 1));
    EXPECT_TRUE(log_.has("openHostCacheFile: mkdir(" + dir_.file("work") +
                         "/roq) failed, No such file or directory."));
}

TEST_F(DynFixture, JoinWithoutModelTypeOrNamePairSurvivesAReload) {
    // The add-host request carries no HOSTNAME pair; a HOSTNAME pair naming
    // another host does not change the line's name either.
    Pairs p{{"HOSTNAME", "hostc"}};
    ASSERT_EQ(1, addHostToCacheFile("hostb", nullptr, p.n(), p.keys(), p.values(), 0, 77));
    EXPECT_EQ(cacheText(), kHeader + "hostb\t!\t!\t()\t-\t77\n");

    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::atStart));
    hostNode* h = findHostNodeInList(cluster_->hostList, "hostb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hostFlags & (HFLAG_NO_MODEL | HFLAG_NO_TYPE), HFLAG_NO_MODEL | HFLAG_NO_TYPE);
    EXPECT_EQ(h->hostFlags & HFLAG_DYNAMIC, HFLAG_DYNAMIC);
    EXPECT_EQ(h->joinTime, 77);
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostc"), nullptr);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(h->busyThreshold[i], 2147483648.0f);
    for (int i = 7; i < 11; i++)
        EXPECT_EQ(h->busyThreshold[i], -2147483648.0f);
}

TEST_F(DynFixture, LinesLongerThanTheLimitAreNotWritten) {
    // Line length: name + "X64" + "!" + resources + "-" + "5" + 8.
    std::vector<std::pair<const char*, const char*>> res(40, {"resource", "linux"});
    auto lineWith = [&](size_t nameLen) {
        Pairs p{};
        p.k.clear();
        for (auto& r : res) {
            p.k.emplace_back(r.first);
            p.v.emplace_back(r.second);
        }
        p.k.emplace_back("model");
        p.v.emplace_back("X64");
        for (size_t i = 0; i < p.k.size(); i++) {
            p.kp.push_back(&p.k[i][0]);
            p.vp.push_back(&p.v[i][0]);
        }
        std::string name(nameLen, 'n');
        return addHostToCacheFile(name.c_str(), nullptr, p.n(), p.keys(), p.values(), 0, 5);
    };
    const size_t resLen = 40 * 6 - 1;  // "linux linux ... linux"
    const size_t fixed = 3 + 1 + resLen + 1 + 1 + 8;
    ASSERT_EQ(1, lineWith(512 - fixed));
    std::string before = cacheText();
    EXPECT_EQ(before.size(), kHeader.size() + 512);
    EXPECT_EQ(0, lineWith(513 - fixed));
    EXPECT_EQ(cacheText(), before);
    EXPECT_TRUE(
        log_.has("Reduce ZEB_LOCAL_RESOURCES on host as follows: max len(512), actural "
                 "len(513) failed"));
}

TEST_F(DynFixture, HostileJoinValuesNeverReachTheFile) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;
    } cases[] = {
        {"hostb", "model", "X64\tlinux"},
        {"hostb", "type", "NTX64\nhostz !"},
        {"hostb", "model", "X64 PC"},
        {"hostb", "type", "#NTX64"},
        {"hostb", "resource", "linux#"},
        {"hostb", "resourcemap", "5*licenses\r"},
        {"hostb", "RESOURCES", "(linux fs"},
        {"hostb", "RUNWINDOW", "8-17)"},
        {"hostb", "r1m", "3 4"},
        {"hostb\nhostz", "model", "X64"},
        {"host b", "model", "X64"},
        {"hostb", "ND", "\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Pairs p{{c.key, c.value}};
        EXPECT_EQ(0, addHostToCacheFile(c.name, nullptr, p.n(), p.keys(), p.values(), 0, 1));
        EXPECT_EQ(cacheText(), "");
    }
    // Blanks are fine where a column holds several words.
    Pairs ok{{"RUNWINDOW", "8-12 13-17"}, {"RESOURCES", "linux fs"}};
    EXPECT_EQ(1, addHostToCacheFile("hostb", nullptr, ok.n(), ok.keys(), ok.values(), 0, 1));
}

TEST_F(DynFixture, RemovalKeepsTheHeaderAndOrderAndDropsEveryLineOfTheHost) {
    writeCache(kHeader +
               "hostb\tX64\t!\t()\t-\t1\n"
               "hostc\t!\t!\t()\t-\t2\n"
               "HOSTB.dom\t!\t!\t()\t-\t3\n"
               "hostd\t!\t!\t()\t-\t4\n"
               "HOSTNAME\t!\t!\t()\t-\t5\n");
    ASSERT_EQ(1, removeHostFromCacheFile("hostb"));
    EXPECT_EQ(cacheText(), kHeader +
                               "hostc\t!\t!\t()\t-\t2\n"
                               "hostd\t!\t!\t()\t-\t4\n"
                               "HOSTNAME\t!\t!\t()\t-\t5\n");
    // A host named like the header's first word loses its line, never the
    // header.
    ASSERT_EQ(1, removeHostFromCacheFile("HOSTNAME"));
    EXPECT_EQ(cacheText(), kHeader +
                               "hostc\t!\t!\t()\t-\t2\n"
                               "hostd\t!\t!\t()\t-\t4\n");
    // A host that is not there leaves the file as it is.
    ASSERT_EQ(1, removeHostFromCacheFile("nowhere"));
    EXPECT_EQ(dirEntries(dir_.file("work") + "/roq"), std::vector<std::string>{"hostcache"});

    writeCache("");
    EXPECT_EQ(0, removeHostFromCacheFile("hostc"));
    EXPECT_TRUE(log_.has("removeHostFromCacheFile: invalid " + cachePath()));
    EXPECT_EQ(0, removeHostFromCacheFile(""));
}

TEST_F(DynFixture, AFailedRewriteLeavesTheCacheWhole) {
    const std::string text = kHeader + "hostb\t!\t!\t()\t-\t1\n" + "hostc\t!\t!\t()\t-\t2\n";
    writeCache(text);
    // The new text does not fit: neither the removal nor the join may
    // shorten the file or leave a temporary file behind.
    EXPECT_EQ(0, withFileSizeLimit(16, [] { return removeHostFromCacheFile("hostb"); }));
    EXPECT_EQ(cacheText(), text);
    EXPECT_EQ(0, withFileSizeLimit(text.size(), [] {
                  Pairs p{{"model", "X64"}};
                  return addHostToCacheFile("hostd", nullptr, p.n(), p.keys(), p.values(), 0, 3);
              }));
    EXPECT_EQ(cacheText(), text);
    EXPECT_EQ(dirEntries(dir_.file("work") + "/roq"), std::vector<std::string>{"hostcache"});
    // Without the limit both work.
    EXPECT_EQ(1, withFileSizeLimit(RLIM_INFINITY, [] { return removeHostFromCacheFile("hostb"); }));
    EXPECT_EQ(cacheText(), kHeader + "hostc\t!\t!\t()\t-\t2\n");
}

TEST_F(DynFixture, RetryFactorIsTheSharedFileOpenersNumberOverNinety) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {
        {"a", 97},
        {"hostb", 544 % 122 + 65},           // 56, raised by 65
        {"h\xc3\xa9", 104 - 61 - 87 + 122},  // non-ASCII bytes count as signed
        {"node-\xff\xff", (467 - 2) % 122},  // 99: no raise
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ns_setMyHostName_(1, c.name);
        EXPECT_EQ(confRetryNumber(), c.number);
        EXPECT_FLOAT_EQ(confRetryFactor(), static_cast<float>(c.number) / 90.0f);
    }
    ns_setMyHostName_(0, nullptr);
}

TEST_F(DynFixture, AnOldLayoutIsConvertedAndReadWithJoinTimeZero) {
    writeCache(
        "HOSTNAME MODEL TYPE RESOURCES IPADDRESS\n"
        "hostb X64 NTX64 (linux) -\n"
        "hostc ! ! () -\n");
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::atStart));
    hostNode* b = findHostNodeInList(cluster_->hostList, "hostb");
    hostNode* c = findHostNodeInList(cluster_->hostList, "hostc");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(b->joinTime, 0);
    EXPECT_EQ(c->joinTime, 0);
    EXPECT_TRUE(hostHasResBit(b, findShortInfoResNo("linux")));
    EXPECT_EQ(b->hostModel, findHostModelNo("X64"));
    EXPECT_NE(cacheText().find("JOINTIME"), std::string::npos);
}

TEST_F(DynFixture, ABadKeywordLineMakesTheWholeFileIgnored) {
    struct Case {
        const char* header;
        const char* message;
    } cases[] = {
        {"HOSTNAME MODEL RESOURCES IPADDRESS JOINTIME\n",
         "keyword line: key TYPE is missing, ignoring the whole cache file."},
        {"HOSTNAME MODEL TYPE RESOURCES COLOUR JOINTIME\n",
         "keyword line format error, ignoring the whole cache file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        writeCache(std::string(c.header) + "hostb X64 () - 5\n");
        EXPECT_EQ(-1, readHostCache(cluster_, hostCacheRead::atStart));
        EXPECT_TRUE(log_.has(c.message));
        EXPECT_EQ(cluster_->hostList, nullptr);
    }
}

TEST_F(DynFixture, MalformedLinesAreSkippedAndTheRestIsRead) {
    std::string longType(40, 't');
    std::string longName(64, 'n');
    writeCache(kHeader + "hostb X64 ()\n" +                       // too few values
               "hostb ! " + longType + " () - 1\n" +              // type too long
               longName + " ! ! () - 1\n" +                       // name too long
               "hostb ! ! () 10.0.0.300 1\n" +                    // bad address
               "hostb ! ! () " + std::string(65, '1') + " 1\n" +  // address too long
               "hostc X64 NTX64 (linux) 10.0.0.3 42\n");
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::atStart));
    EXPECT_EQ(confCheckResult, -2);
    for (const char* m :
         {"values do not match keys in hostcache file, ignoring line",
          "(3): Host type too long, ignoring line", "(4): Host name too long, ignoring line",
          "(5): IP address in hostcache is malformed", "(6): IP address too long, ignoring line"})
        EXPECT_TRUE(log_.has(m)) << m;
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostb"), nullptr);
    hostNode* c = findHostNodeInList(cluster_->hostList, "hostc");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->joinTime, 42);

    writeCache("");
    EXPECT_EQ(0, readHostCache(cluster_, hostCacheRead::atStart));
    EXPECT_TRUE(log_.has("no dynamic and/or virtual hosts found for cluster c1."));
}

TEST_F(DynFixture, StartUpMapsValuedResourcesAndCollectsConfiguredHosts) {
    HostFixture::Entry e("hostd", 1);
    hostNode* configured = add(e);
    ASSERT_NE(configured, nullptr);
    configured->configured = 1;
    // A dynamic host that the master also wrote into the cluster file.
    HostFixture::Entry joined("hostc", 2);
    hostNode* inFile = add(joined);
    ASSERT_NE(inFile, nullptr);
    inFile->configured = 1;
    writeCache(kHeader + "hostb\tX64\t!\t(linux licenses=5)\t-\t7\n" +
               "hostd\t!\t!\t(licenses=3)\t-\t8\n" + "hostc\t!\t!\t()\t-\t9\n");
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::atStart));

    hostNode* b = findHostNodeInList(cluster_->hostList, "hostb");
    ASSERT_NE(b, nullptr);
    sharedResource* lic = findSharedResource("licenses");
    ASSERT_NE(lic, nullptr);
    ASSERT_EQ(lic->nInstances, 1) << "the configured host's cached map is not added";
    EXPECT_STREQ(lic->instances[0]->value, "5");
    ASSERT_EQ(lic->instances[0]->nHosts, 1);
    EXPECT_EQ(lic->instances[0]->hosts[0], b);

    // The first master candidate drops the configured host's line; the
    // dynamic host's stays the record a candidate that takes over reads.
    purgeConfiguredCacheHosts(1);
    EXPECT_EQ(cacheText(),
              kHeader + "hostb\tX64\t!\t(linux licenses=5)\t-\t7\n" + "hostc\t!\t!\t()\t-\t9\n");
}

TEST_F(DynFixture, AHostsJoinTimeIsTheLastColumnOfItsLatestLine) {
    struct Case {
        const char* what;
        std::string text;
        const char* host;
        int found;
        time_t joinTime;
    } cases[] = {
        {"its line", kHeader + "hostb\tX64\t!\t(linux !fs)\t10.0.0.2\t1234\n", "hostb", 1, 1234},
        {"any case, the latest of two lines",
         kHeader + "HOSTB\t!\t!\t()\t-\t90\nhostc\t!\t!\t()\t-\t5\nhostb\t!\t!\t()\t-\t80\n",
         "hostb", 1, 90},
        {"another domain's name is another host", kHeader + "hostb.dom\t!\t!\t()\t-\t7\n", "hostb",
         0, 0},
        {"a line without a time", kHeader + "hostb\t!\t!\t()\t-\tnever\n", "hostb", 0, 0},
        {"not listed", kHeader + "hostc\t!\t!\t()\t-\t5\n", "hostb", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeCache(c.text);
        time_t t = 0;
        EXPECT_EQ(c.found, hostCacheJoinTime(c.host, &t));
        EXPECT_EQ(c.joinTime, t);
    }
    ASSERT_EQ(unlink(cachePath().c_str()), 0);
    time_t t = 0;
    EXPECT_EQ(-1, hostCacheJoinTime("hostb", &t));
}

TEST_F(DynFixture, ANewMasterReAddsCachedHostsAsJoiningHosts) {
    writeCache(kHeader + "hostb\tX64\t!\t(linux)\t10.0.0.2\t7\n");
    int servers = cluster_->numServers;
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::newMaster));
    hostNode* b = findHostNodeInList(cluster_->hostList, "hostb");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cluster_->numServers, servers + 1);
    EXPECT_EQ(b->joinTime, 7);
    // Reading it again refreshes the same record.
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::newMaster));
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostb"), b);
    EXPECT_EQ(cluster_->numServers, servers + 1);
}

// Read again because another master showed up (which anyone may claim in
// a datagram), the file changes only what it says otherwise: a host held
// under the same join keeps the time it has been silent, so that no
// announcement keeps a dead host listed; a new line joins, and a host
// joined again elsewhere takes its new join.
TEST_F(DynFixture, AReadOfWhatChangedLeavesHostsHeldUnderTheSameJoinAsTheyAre) {
    writeCache(kHeader + "hostb\tX64\t!\t(linux)\t10.0.0.2\t7\n");
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::newMaster));
    hostNode* b = findHostNodeInList(cluster_->hostList, "hostb");
    ASSERT_NE(b, nullptr);
    b->inactivityCount = 5;
    writeCache(kHeader + "hostb\tX64\t!\t(linux)\t10.0.0.2\t7\n" +
               "hostc\tX64\t!\t(linux)\t10.0.0.3\t8\n");
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::keepHeld));
    EXPECT_EQ(b->inactivityCount, 5);
    hostNode* c = findHostNodeInList(cluster_->hostList, "hostc");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->joinTime, 8);
    writeCache(kHeader + "hostb\tX64\t!\t(linux)\t10.0.0.2\t9\n" +
               "hostc\tX64\t!\t(linux)\t10.0.0.3\t8\n");
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::keepHeld));
    EXPECT_EQ(b->joinTime, 9);
    EXPECT_EQ(b->inactivityCount, 0);
    // A take-over's read makes every host join again.
    c->inactivityCount = 3;
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::newMaster));
    EXPECT_EQ(c->inactivityCount, 0);
}

}  // namespace
