// The library's reader of a cluster file: a whole file with every section,
// the readings that return null and those that return the record anyway,
// run windows, resource-map locations and the search for the local host's
// cluster.
#include "base/roq/conf/libcluster.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/roq/conf/libshared.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/testsupport/sharedfixture.h"
#include "util/errors.h"

namespace {

const char kShared[] =
    "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
    "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\nX64 60 ()\nEnd HostModel\n"
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
    "fs Boolean - - (File server)\nscratch Numeric - Y (Scratch)\n"
    "lic Numeric 60 N (Licences)\nEnd Resource\n"
    "Begin Cluster\nCLUSTERNAME SERVERS\nalpha -\nEnd Cluster\n";
const char kAdmins[] = "Begin ClusterAdmins\nAdministrators = root daemon\nEnd ClusterAdmins\n";

class LibCluster : public testutil::SharedFileFixture {
  protected:
    void SetUp() override {
        SharedFileFixture::SetUp();
        nqSharedConfig* shared = nq_readshared(write("nqx.shared", kShared).c_str());
        ASSERT_NE(shared, nullptr);
        info_ = shared->info;
    }
    void TearDown() override {
        nqlib::resetLibCluster_();
        nqlib::resetLibShared_();
        SharedFileFixture::TearDown();
    }
    nqClusterConfig* read(const std::string& text, int lookup = 1) {
        return nq_readcluster_ex(write("nqx.cluster.alpha", text).c_str(), info_, lookup);
    }
    static const nqHostInfo* host(nqClusterConfig* c, const char* name) {
        for (int i = 0; i < c->numHosts; i++)
            if (std::string(c->hosts[i].hostName) == name)
                return &c->hosts[i];
        return nullptr;
    }
    static std::vector<std::string> names(char** list, int n) {
        return std::vector<std::string>(list, list + n);
    }
    // "value@[h1 h2]" for each instance of the resource's entries, joined
    // by blanks in order.
    static std::string instances(nqClusterConfig* c, const char* res) {
        std::string out;
        for (int i = 0; i < c->numShareRes; i++) {
            if (std::string(c->shareRes[i].resourceName) != res)
                continue;
            for (int k = 0; k < c->shareRes[i].nInstances; k++) {
                const nqResourceInstance& inst = c->shareRes[i].instances[k];
                std::string hosts;
                for (int h = 0; h < inst.nHosts; h++)
                    hosts += (h ? " " : "") + std::string(inst.hostList[h]);
                out += (out.empty() ? "" : " ") + std::string(inst.value) + "@[" + hosts + "]";
            }
        }
        return out;
    }
    int index(const char* name) const {
        for (int i = 0; i < info_->nRes; i++)
            if (std::string(info_->resTable[i].name) == name)
                return i;
        return -1;
    }

    sharedInfo* info_ = nullptr;
};

TEST_F(LibCluster, ReadsEverySection) {
    nqClusterConfig* c =
        read(std::string(kAdmins) +
             "Begin ClusterManager\nMANAGER\n(bin root)\nEnd ClusterManager\n"
             "Begin Parameters\nEXINTERVAL = 10\nEnd Parameters\n"
             "Begin RemoteClusters\nCLUSTERNAME\nbeta\nEnd RemoteClusters\n"
             "Begin Host\nHOSTNAME model type server ut r1m it ND RESOURCES RUNWINDOW REXPRI\n"
             "roqhost X64 NTX64 1 70 - - 2 (fs scratch=10 fs) (8:00-17:00 25:00-26:00) 3\n"
             "node[1-3] !X64 NTX64 0 0.5 4 - - (vnode) - -\n"
             "nosuch X64 NTX64 1 - - - - () - -\n"
             "roqhost X64 NTX64 1 - - - - () - -\n"
             "bad[3-1] X64 NTX64 1 - - - - () - -\n" +
             std::string(64, 'h') +
             " X64 NTX64 1 - - - - () - -\n"
             "alpha1 X64 NTX64 1 - - - - (fs=1 scratch=a@b) - -\n"
             "End Host\n"
             "Begin ResourceMap\nRESOURCENAME LOCATION\nlic ([all ~roqhost ~node2])\n"
             "scratch (5@[alpha1] 7@[roqhost node1])\nEnd ResourceMap\n");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_ERR);

    // The manager's names first, each name once.
    EXPECT_EQ(names(c->clinfo->admins, c->clinfo->nAdmins),
              (std::vector<std::string>{"bin", "root", "daemon"}));
    EXPECT_EQ(c->clinfo->adminIds[1], 0);

    ASSERT_EQ(c->numHosts, 5);
    const nqHostInfo* r = host(c, "roqhost");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->hostModel, "X64");
    EXPECT_STREQ(r->hostType, "NTX64");
    EXPECT_EQ(r->nDisks, 2);
    EXPECT_EQ(names(r->resources, r->nRes), std::vector<std::string>{"fs"});
    EXPECT_STREQ(r->windows, "8:00-17:00");
    EXPECT_EQ(r->rexPriority, 3);
    EXPECT_EQ(r->isServer, 1);
    ASSERT_EQ(r->numIndx, info_->numIndx);
    EXPECT_FLOAT_EQ(r->busyThreshold[3], 0.7f);             // ut in percent
    EXPECT_FLOAT_EQ(r->busyThreshold[1], 2147483648.0f);    // r1m absent
    EXPECT_FLOAT_EQ(r->busyThreshold[7], -2147483648.0f);   // it absent
    EXPECT_FLOAT_EQ(r->busyThreshold[11], -2147483648.0f);  // lic decreasing
    EXPECT_TRUE(log_.has("value for threshold ut <70.00> is greater than 1"));
    EXPECT_TRUE(log_.has("Bad time expression <25:00-26:00>; ignored."));
    EXPECT_TRUE(log_.has("Resource <fs> multiply specified for host roqhost"));

    // A condensed name: three hosts with the same columns, names as
    // written (vnode), the model as written.
    for (const char* n : {"node1", "node2", "node3"}) {
        const nqHostInfo* h = host(c, n);
        ASSERT_NE(h, nullptr) << n;
        EXPECT_STREQ(h->hostModel, "!X64");
        EXPECT_EQ(h->nDisks, INT_MAX);
        EXPECT_EQ(h->isServer, 0);
        EXPECT_FLOAT_EQ(h->busyThreshold[3], 0.5f);
        EXPECT_FLOAT_EQ(h->busyThreshold[1], 4.0f);
        EXPECT_EQ(h->windows, nullptr);
    }
    EXPECT_TRUE(log_.has("Resource name <vnode> is  not defined; ignoring line"));
    EXPECT_TRUE(log_.has("Invalid hostname nosuch in section host. Ignoring host"));
    // A malformed group and a name past its field skip their lines only.
    EXPECT_TRUE(log_.has("Invalid hostname bad[3-1] in section host. Ignoring host"));
    EXPECT_TRUE(log_.has("(22): too long host name, ignored."));
    EXPECT_TRUE(log_.has("host <roqhost> redefined, using previous definition"));
    EXPECT_TRUE(log_.has("boolean resource <fs> cannot have value <1>; ignoring the value"));
    EXPECT_TRUE(log_.has("are not allowed in <a@b> of resource <scratch>"));
    EXPECT_EQ(names(host(c, "alpha1")->resources, host(c, "alpha1")->nRes),
              std::vector<std::string>{"fs"});

    // Maps: the Host section's word, "all" over the hosts read so far, and
    // a row of two instances.  Each call makes a resource entry of its own.
    EXPECT_EQ(instances(c, "scratch"), "10@[roqhost] 5@[alpha1] 7@[roqhost node1]");
    EXPECT_EQ(instances(c, "lic"), "@[node1 node3 alpha1]");
    EXPECT_EQ(c->numShareRes, 3);
    const sharedInfo* work = nqlib::clusterResources();
    for (int i = 0; i < work->nRes; i++)
        if (std::string(work->resTable[i].name) == "scratch") {
            EXPECT_EQ(work->resTable[i].flags & (RESF_HOSTBASED | RESF_SHARED), RESF_SHARED);
        }
}

TEST_F(LibCluster, NullOrTheRecordByCase) {
    const std::string host =
        "Begin Host\nHOSTNAME model type RESOURCES\nroqhost X64 NTX64 ()\nEnd Host\n";
    struct Case {
        const char* what;
        std::string text;
        int lookup;
        bool record;
        const char* message;
    } cases[] = {
        {"no administrators", host, 1, false, "ClusterAdmins section missing or not valid"},
        {"no administrators, no look-up", host, 0, true, nullptr},
        {"no hosts", kAdmins, 1, true, "No hosts configured."},
        {"a second ClusterAdmins section", std::string(kAdmins) + kAdmins + host, 1, true,
         "More than one ClusterAdmins section defined; ignored."},
        {"a bad section in a file with hosts",
         std::string(kAdmins) + host + "Begin Parameters\nEXINTERVAL\n10\nEnd Parameters\n", 1,
         false, "vertical section not supported"},
        {"a bad section without hosts",
         std::string(kAdmins) + "Begin Parameters\nEXINTERVAL\n10\nEnd Parameters\n", 1, true,
         "No hosts configured."},
        {"an administrator nobody knows",
         "Begin ClusterAdmins\nAdministrators = roq-nobody-x\nEnd ClusterAdmins\n" + host, 1, true,
         nullptr},
        {"an unknown section", std::string(kAdmins) + "Begin Whatever\nA\nEnd Whatever\n" + host, 1,
         true, "Invalid section name Whatever, ignoring section"},
        {"a horizontal Host section", std::string(kAdmins) + "Begin Host\nHOSTNAME = a\nEnd Host\n",
         1, true, "Horizontal host section not implemented yet"},
        {"Host without RESOURCES",
         std::string(kAdmins) + "Begin Host\nHOSTNAME model type\nroqhost X64 NTX64\nEnd Host\n", 1,
         true, "key RESOURCES is missing in section host"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        nqClusterConfig* c = read(k.text, k.lookup);
        EXPECT_EQ(c != nullptr, k.record);
        if (k.message != nullptr) {
            EXPECT_TRUE(log_.has(k.message));
        }
    }
    // A second reading replaces the first.
    nqClusterConfig* c = read(std::string(kAdmins) + host);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->numHosts, 1);
    EXPECT_EQ(c->clinfo->nAdmins, 2);

    EXPECT_EQ(nq_readcluster(nullptr, info_), nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_FILE);
    EXPECT_TRUE(log_.has("nq_readcluster: filename is NULL"));
    EXPECT_EQ(nq_readcluster(dir_.file("nqx.cluster.alpha").c_str(), nullptr), nullptr);
    EXPECT_TRUE(log_.has("nq_readcluster: NQX information is NULL"));
    EXPECT_EQ(nq_readcluster(dir_.file("nosuch").c_str(), info_), nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_FILE);
}

TEST_F(LibCluster, ManyHostsGrowTheTable) {
    std::string text = std::string(kAdmins) + "Begin Host\nHOSTNAME model type RESOURCES\n" +
                       "n[1-100] X64 NTX64 (vnode)\nEnd Host\n";
    nqClusterConfig* c = read(text);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->numHosts, 100);
    EXPECT_STREQ(c->hosts[99].hostName, "n100");
}

TEST_F(LibCluster, RunWindows) {
    struct Case {
        const char* text;
        const char* valid;  // null: none valid
    } cases[] = {
        {"8-17", "8-17"},
        {"8:30-17:45 1:8:00-5:17:00", "8:30-17:45 1:8:00-5:17:00"},
        {"0:8:00-7:9:00", "0:8:00-7:9:00"},
        {"24:00-1:00 8-17", "8-17"},
        {"8:60-9:00", nullptr},
        {"1:8:00-17:00", nullptr},  // one side names a day
        {"8", nullptr},
        {"8:00-x", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        nqerrno = 0;
        char* got = nqlib::validWindow(k.text, "f", 3, "host");
        if (k.valid == nullptr) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(nqerrno, NQE_CONF_SYNTAX);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, k.valid);
        }
        free(got);
    }
    EXPECT_TRUE(
        log_.has("File f section host at line 3: Bad time expression <8:60-9:00>; ignored."));
}

TEST_F(LibCluster, ResourceMapLocations) {
    ASSERT_NE(read(kAdmins), nullptr);  // an empty result to add to
    struct Case {
        const char* res;
        const char* location;
        int rc;
        const char* instances;
        const char* message;
    } cases[] = {
        {"scratch", "!", 0, "@[!]", nullptr},
        {"scratch", "5@[a b] 6@[c]", 0, "5@[a b] 6@[c]", nullptr},
        {"scratch", "[a]", 0, "", "Value must be defined for static resource"},
        {"lic", "3@[a]", 0, "@[a]", "Value <3> ignored for dynamic resource <lic>"},
        {"scratch", "5@[a", -1, "", "number of '[' is not match that of ']'"},
        {"scratch", "5[a]", 0, "", "Bad format for instance"},
        {"scratch", "5@x[a]", 0, "5@[a]", "Bad character <x> in instance"},
        {"scratch", "5@[ ]", 0, "", "parseHostList( ) failed"},
        {"scratch", "   ", -1, "", nullptr},
        {"nosuch", "5@[a]", -1, "", "Resource name <nosuch> is  not defined"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.res) + " " + k.location);
        nqClusterConfig* c = read(kAdmins);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(nqlib::addResourceMap(k.res, k.location, "f", 1), k.rc);
        EXPECT_EQ(instances(c, k.res), k.instances);
        if (k.message != nullptr) {
            EXPECT_TRUE(log_.has(k.message));
        }
    }
    // Rows refused before the map: a built-in resource, an empty location.
    confKey row[] = {
        {"RESOURCENAME", strdup("mem"), 0}, {"LOCATION", strdup("[a]"), 1}, {nullptr, nullptr, -1}};
    EXPECT_EQ(nqlib::doresourcemap(row, "f", 1), 1);
    EXPECT_TRUE(log_.has("Built-in resource mem can't be redefined as shared resource here"));
    free(row[0].value);
    row[0].value = strdup("scratch");
    free(row[1].value);
    row[1].value = strdup("");
    EXPECT_EQ(nqlib::doresourcemap(row, "f", 1), 0);
    EXPECT_TRUE(log_.has("No LOCATION specified for resource <scratch>"));
    free(row[0].value);
    free(row[1].value);

    // "all" in a file without hosts: the empty host list made for it goes
    // too (the sanitizer reports anything left).
    ASSERT_NE(read(kAdmins), nullptr);
    confKey all[] = {{"RESOURCENAME", strdup("lic"), 0},
                     {"LOCATION", strdup("([all ~a])"), 1},
                     {nullptr, nullptr, -1}};
    nqlib::doresourcemap(all, "f", 1);
    EXPECT_TRUE(log_.has("all the hosts are to be excluded"));
    free(all[0].value);
    free(all[1].value);
}

TEST_F(LibCluster, FindsTheLocalHostsCluster) {
    testutil::EnvVar me("VIRTUAL_HOSTNAME", "alpha1");
    const std::string hostSection = "Begin Host\nHOSTNAME model type RESOURCES\n";
    write("nqx.cluster.beta", hostSection + "roqhost X64 NTX64 ()\nEnd Host\n");
    write("nqx.cluster.gamma", hostSection +
                                   "nosuch X64 NTX64 ()\nALPHA1 X64 NTX64 ()\n"
                                   "alpha1 X64 NTX64 ()\nEnd Host\n");
    write("nqx.cluster.delta", hostSection + "alpha1 X64 NTX64 ()\nEnd Host\n");
    char beta[] = "beta", missing[] = "missing", gamma[] = "gamma", delta[] = "delta";
    char* order[] = {beta, missing, gamma, delta};
    char* found = getmyclustername(order, 4, info_);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "gamma");
    EXPECT_TRUE(log_.has("Can't open file <" + dir_.file("nqx.cluster.missing") + ">, ignored."));
    EXPECT_TRUE(log_.has("local host alpha1 defined in more than one cluster file"));
    EXPECT_TRUE(log_.has("Invalid hostname nosuch in section host, host ignored"));

    char* none[] = {beta};
    EXPECT_EQ(getmyclustername(none, 1, info_), nullptr);
    EXPECT_TRUE(log_.has("unable to find the cluster file containing local host alpha1"));
}

}  // namespace
