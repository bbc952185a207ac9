// The Host section: key tables, keyword lines, thresholds, names (condensed,
// at the length limit), resources with values, and refused hosts.
#include "base/roq/conf/hostsect.h"

#include <gtest/gtest.h>

#include "base/roq/conf/keytable.h"
#include "base/roq/conf/testsupport/resfixture.h"
#include "tests/support/logcapture.h"
#include "util/slist.h"

namespace {

using testutil::forwardMap;
using testutil::Names;
using testutil::ResFixture;

const float kNo = 2147483648.0f;

class HostSectTest : public ResFixture {
  protected:
    int hosts(const std::string& text) {
        return read([this](FILE* fp, const char* f, int* l) { return dohosts(fp, cluster_, f, l); },
                    text);
    }
    hostNode* host(const char* name) { return findServerNodeInCluster(cluster_, name); }
    static int idx(const char* name) { return findResTableNo(name); }
    static bool hasRes(hostNode* h, const char* res) {
        return hostHasResBit(h, findShortInfoResNo(res)) != 0;
    }
};

TEST_F(HostSectTest, KeyTables) {
    confKey* keys = hostSectionKeys();
    ASSERT_NE(keys, nullptr);
    std::vector<std::string> got;
    for (confKey* k = keys; k->key != nullptr; k++) {
        got.emplace_back(k->key);
        EXPECT_EQ(k->value, nullptr);
        EXPECT_EQ(k->position, 0);
    }
    ASSERT_EQ(static_cast<int>(got.size()), allInfo.numIndx + 10);
    EXPECT_EQ(got[0], "r15s");
    EXPECT_EQ(got[3], "ut");
    EXPECT_EQ(got[static_cast<size_t>(idx("dyn2"))], "dyn2");
    EXPECT_EQ(std::vector<std::string>(got.end() - 10, got.end()),
              Names({"HOSTNAME", "MODEL", "TYPE", "ND", "RESOURCES", "RUNWINDOW", "REXPRI",
                     "SERVER", "R", "S"}));

    // Refilled at every call: what a caller left is gone.
    keys[0].value = strdup("left");
    keys[0].position = 4;
    keys = hostSectionKeys();
    EXPECT_EQ(keys[0].value, nullptr);
    EXPECT_EQ(keys[0].position, 0);

    keys = hostCacheKeys();
    got.clear();
    for (confKey* k = keys; k->key != nullptr; k++)
        got.emplace_back(k->key);
    EXPECT_EQ(got, Names({"HOSTNAME", "MODEL", "TYPE", "RESOURCES", "IPADDRESS", "JOINTIME"}));
}

TEST_F(HostSectTest, KeywordLines) {
    struct Case {
        const char* line;
        int rc;
        const char* message;
    } cases[] = {
        {"HOSTNAME MODEL TYPE RESOURCES", 0, nullptr},
        {"hostname type model resources ut SERVER", 0, nullptr},
        {"HOSTNAME TYPE RESOURCES", -2, "key MODEL is missing in section host"},
        {"HOSTNAME MODEL TYPE", -2, "key RESOURCES is missing in section host"},
        {"HOSTNAME MODEL TYPE RESOURCES BOGUS", -1, "keyword line format error for section host"},
        {"HOSTNAME MODEL TYPE RESOURCES R SERVER", -3, "you cannot define both 'R' and 'SERVER_'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        EXPECT_EQ(checkKeywordLine4Host(&line[0], hostSectionKeys(), "f", 3), c.rc);
        if (c.message) {
            EXPECT_TRUE(log_.has(c.message));
        }
    }
    EXPECT_EQ(checkKeywordLine4Host(nullptr, hostSectionKeys(), "f", 3), -99);
}

TEST_F(HostSectTest, ThresholdsTypesAndModels) {
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE ND RESOURCES RUNWINDOW REXPRI ut r1m it dyn1 dyn2\n"
                    "hosta X64 NTX64 3 (linux fs) (8-17) 4 70 3.5 - - 5\n"
                    "hostb ! ! - () - - 70% - 4 - -\n"
                    "hostc PC LINUX - () - - 0.7 - - - -\n"
                    "hoste -PC -LINUX - () - - - - - - -\n"
                    "End Host\n"),
              0);
    hostNode *a = host("hosta"), *b = host("hostb"), *c = host("hostc");
    ASSERT_TRUE(a && b && c);
    for (hostNode* h : {a, b, c})
        EXPECT_FLOAT_EQ(h->busyThreshold[3], 0.7f);
    EXPECT_TRUE(log_.has("value for threshold ut <70.00> is greater than 1, assumming < 70.0%>"));
    EXPECT_FLOAT_EQ(a->busyThreshold[1], 3.5f);
    EXPECT_EQ(a->busyThreshold[0], kNo);            // r15s: none
    EXPECT_EQ(a->busyThreshold[7], -kNo);           // it: none
    EXPECT_EQ(a->busyThreshold[idx("dyn1")], kNo);  // increasing site index
    EXPECT_EQ(a->busyThreshold[idx("dyn3")], kNo);
    EXPECT_FLOAT_EQ(a->busyThreshold[idx("dyn2")], 5.0f);
    EXPECT_EQ(b->busyThreshold[idx("dyn2")], -kNo);  // decreasing site index
    EXPECT_FLOAT_EQ(b->busyThreshold[7], 4.0f);
    EXPECT_EQ(a->statInfo.nDisks, 3);
    EXPECT_EQ(b->statInfo.nDisks, 0);
    EXPECT_EQ(a->rexPriority, 4);
    EXPECT_STREQ(a->runWindow.windows, "8-17");
    EXPECT_STREQ(b->runWindow.windows, "-");
    EXPECT_TRUE(hasRes(a, "linux") && hasRes(a, "fs"));
    EXPECT_EQ(a->hostType, findHostTypeNo("NTX64"));
    EXPECT_EQ(b->hostType, 0);
    EXPECT_EQ(b->hostModel, 0);
    EXPECT_EQ(b->hostFlags & (HFLAG_NO_TYPE | HFLAG_NO_MODEL), HFLAG_NO_TYPE | HFLAG_NO_MODEL);
    EXPECT_EQ(c->hostModel, findHostModelNo("PC"));
    hostNode* e = host("hoste");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hostFlags & (HFLAG_NO_TYPE | HFLAG_NO_MODEL), HFLAG_NO_TYPE | HFLAG_NO_MODEL);
    EXPECT_EQ(confCheckResult, 0);
}

TEST_F(HostSectTest, CondensedNameGivesSeveralHosts) {
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES ut\n"
                    "node[1-3] X64 LINUX (linux lic=5) 0.5\n"
                    "End Host\n"),
              0);
    for (const char* n : {"node1", "node2", "node3"}) {
        hostNode* h = host(n);
        ASSERT_NE(h, nullptr) << n;
        EXPECT_EQ(h->hostType, findHostTypeNo("LINUX"));
        EXPECT_FLOAT_EQ(h->busyThreshold[3], 0.5f);
        EXPECT_TRUE(hasRes(h, "linux"));
        const resourceInstance* inst = findInstanceOfHost(findSharedResource("lic"), h);
        ASSERT_NE(inst, nullptr) << n;
        EXPECT_STREQ(inst->value, "5");
        EXPECT_EQ(names(inst), Names({n}));
    }
    EXPECT_EQ(findSharedResource("lic")->nInstances, 3);

    // A malformed group skips its line only.
    confCheckResult = 0;
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES\nnode[3-1] X64 LINUX ()\nhostd X64 LINUX ()\n"
                    "End Host\n"),
              0);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_NE(host("hostd"), nullptr);
}

// A name that stands for a billion hosts is refused at once, naming the
// file and line, and the lines after it still count.
TEST_F(HostSectTest, AnExpansionPastTheLimitIsRefusedBeforeAnyNameIsMade) {
    testutil::LogCapture log("LOG_INFO");
    confCheckResult = 0;
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES\n"
                    "n[1-999999999] X64 LINUX ()\n"
                    "w[1-2]x[1-300]y[1-300] X64 LINUX ()\n"
                    "hoste X64 LINUX ()\n"
                    "End Host\n"),
              0);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_EQ(host("n1"), nullptr);
    EXPECT_EQ(host("w1x1y1"), nullptr);
    EXPECT_NE(host("hoste"), nullptr);
    EXPECT_TRUE(log.has("section(3): Host name n[1-999999999] stands for more than 65536 names"))
        << testutil::readFile(log.path());
    EXPECT_TRUE(
        log.has("section(4): Host name w[1-2]x[1-300]y[1-300] stands for more than 65536 names"));
}

TEST_F(HostSectTest, ResourceWordsWithValues) {
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES\n"
                    "hosta X64 NTX64 (lic=5 fs=1 scratch=a@b linux vnode !bogus)\n"
                    "hostb X64 NTX64 (scratch=big lic=x)\n"
                    "End Host\n"),
              0);
    hostNode* a = host("hosta");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(hasRes(a, "fs"));
    EXPECT_TRUE(hasRes(a, "linux"));
    EXPECT_TRUE(a->hostFlags & HFLAG_VNODE);
    EXPECT_TRUE(log_.has("boolean resource <fs> cannot have value <1>; ignoring the value"));
    EXPECT_TRUE(
        log_.has("character \"@\", \"[\", and \"]\" are not allowed in <a@b> of resource "
                 "<scratch>; ignoring the resource"));
    EXPECT_TRUE(log_.has("Invalid resource name <bogus> for host hosta"));
    const resourceInstance* lic = findInstanceOfHost(findSharedResource("lic"), a);
    ASSERT_NE(lic, nullptr);
    EXPECT_STREQ(lic->value, "5");
    // hostb: a string value is mapped, a non-digit numeric one refused.
    hostNode* b = host("hostb");
    ASSERT_NE(b, nullptr);
    const resourceInstance* scratch = findInstanceOfHost(findSharedResource("scratch"), b);
    ASSERT_NE(scratch, nullptr);
    EXPECT_STREQ(scratch->value, "big");
    EXPECT_EQ(findInstanceOfHost(findSharedResource("lic"), b), nullptr);
    EXPECT_EQ(confCheckResult, -2);
}

TEST_F(HostSectTest, QueuedMapRowsComeBackInOrder) {
    sList* q = slistCreate();
    ASSERT_EQ(queueUpResMapEntry(q, "hosta", "lic", "5"), 0);
    ASSERT_EQ(queueUpResMapEntry(q, "hosta", "net", nullptr), 0);
    EXPECT_EQ(queueUpResMapEntry(q, nullptr, "net", nullptr), -1);
    EXPECT_EQ(queueUpResMapEntry(nullptr, "hosta", "net", nullptr), -1);
    std::vector<std::string> rows;
    while (auto* row = static_cast<confKey*>(slistPopBack(q))) {
        rows.push_back(std::string(row[0].value) + " " + row[1].value);
        freeKeyListValues(row);
        free(row);
    }
    slistDestroy(q);
    EXPECT_EQ(rows, Names({"lic 5@[hosta]", "net [hosta]"}));
}

TEST_F(HostSectTest, NameLengthLimit) {
    const std::string n63 = "h" + std::string(62, 'x');
    const std::string n64 = "h" + std::string(63, 'y');
    forwardMap()[n63] = {"10.0.2.1"};
    forwardMap()[n64] = {"10.0.2.2"};
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES\n" + n63 + " X64 NTX64 ()\n" + n64 +
                    " X64 NTX64 ()\nEnd Host\n"),
              0);
    EXPECT_NE(host(n63.c_str()), nullptr);
    EXPECT_EQ(host(n64.c_str()), nullptr);
    EXPECT_TRUE(log_.has("Host name too long, ignoring line"));
    EXPECT_EQ(confCheckResult, -2);

    // Type and model keep 39 characters.
    const std::string t40(40, 'T');
    confCheckResult = 0;
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES\nhostc X64 " + t40 + " ()\nhostd " + t40 +
                    " NTX64 ()\nEnd Host\n"),
              0);
    EXPECT_TRUE(log_.has("Host type too long, ignoring line"));
    EXPECT_TRUE(log_.has("Host model too long, ignoring line"));
    EXPECT_EQ(host("hostc"), nullptr);
    EXPECT_EQ(host("hostd"), nullptr);
}

TEST_F(HostSectTest, ServerColumns) {
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES R SERVER\n"
                    "hosta X64 NTX64 () 0 1\nhostb X64 NTX64 () 1 0\nEnd Host\n"),
              0);
    EXPECT_TRUE(log_.has("conflicting keyword definition"));
    EXPECT_NE(host("hosta"), nullptr);
    EXPECT_EQ(host("hostb"), nullptr);
    EXPECT_NE(findClientNodeInCluster(cluster_, "hostb"), nullptr);
    EXPECT_EQ(confCheckResult, -2);

    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES R S\nhostc X64 NTX64 () 0 x\n"
                    "hostd X64 NTX64 () - -\nEnd Host\n"),
              0);
    EXPECT_NE(findClientNodeInCluster(cluster_, "hostc"), nullptr);
    EXPECT_NE(host("hostd"), nullptr);
}

TEST_F(HostSectTest, RefusedHostChangesTheChecksum) {
    uint16_t before = cluster_->checkSum;
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES\nnowhere X64 NTX64 ()\n"
                    "hosta X64 NOTYPE ()\nEnd Host\n"),
              0);
    EXPECT_EQ(cluster_->checkSum, static_cast<uint16_t>(before + 'n' + 'h'));
    EXPECT_EQ(confCheckResult, -2);
}

TEST_F(HostSectTest, ResourceListIsBoundedByTheTable) {
    std::string many;
    for (int i = 0; i < allInfo.nRes + 5; i++)
        many += " linux";
    ASSERT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES\nhosta X64 NTX64 (" + many + ")\nEnd Host\n"),
              0);
    EXPECT_TRUE(log_.has("lists more resources than are defined"));
    hostNode* a = host("hosta");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(hasRes(a, "linux"));
}

TEST_F(HostSectTest, SectionFailures) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"End Host\n", "empty host section"},
        {"HOSTNAME = hosta\nEnd Host\n", "horizontal host section not implemented yet"},
        {"HOSTNAME TYPE RESOURCES\nhosta NTX64 ()\nEnd Host\n", "key MODEL is missing"},
        {"HOSTNAME MODEL TYPE RESOURCES\nhosta X64 NTX64 ()\n", "Premature EOF in section host"},
        {"", "Premature EOF in section host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hosts(c.text), -1);
        EXPECT_TRUE(log_.has(c.message));
    }
    // A line with too few values is skipped; the section goes on.
    confCheckResult = 0;
    EXPECT_EQ(hosts("HOSTNAME MODEL TYPE RESOURCES\nhostb X64\nhostc X64 NTX64 ()\nEnd Host\n"), 0);
    EXPECT_TRUE(log_.has("values do not match keys for section host, ignoring line"));
    EXPECT_NE(host("hostc"), nullptr);
    EXPECT_EQ(confCheckResult, -2);
}

}  // namespace
