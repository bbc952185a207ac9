// The simulator plug-in on the master, against the test double built
// beside this directory (testsim/): the libraries it refuses, what it is
// told at start, the share of virtual nodes refreshed on each pass, and
// what the simulation's records make of a host.
#include "base/roq/load/simplugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "msg/xtree.h"
#include "tests/support/testutil.h"

namespace {

using testutil::EnvVar;

// The double's control API, reached on the loaded library's own handle.
struct Control {
    void (*reset)(int);
    void (*addHost)(const char*, const simHostAttr*, const char*, const char*);
    const char* (*asked)();
    const char* (*params)();
    void* handle = nullptr;

    bool open() {
        const std::string path = std::string(ROQ_SIMTEST_DIR) + "/libroqsimtest.so";
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return false;
        reset = reinterpret_cast<void (*)(int)>(dlsym(handle, "simtest_reset"));
        addHost =
            reinterpret_cast<void (*)(const char*, const simHostAttr*, const char*, const char*)>(
                dlsym(handle, "simtest_addHost"));
        asked = reinterpret_cast<const char* (*)()>(dlsym(handle, "simtest_asked"));
        params = reinterpret_cast<const char* (*)()>(dlsym(handle, "simtest_params"));
        return reset && addHost && asked && params;
    }
    ~Control() {
        if (handle != nullptr)
            dlclose(handle);
    }
};

simHostAttr attrs(int procs, int cores, int threads, int numa) {
    simHostAttr a = {};
    a.maxCpus = procs;
    a.cores = cores;
    a.threadsPerCore = threads;
    a.maxMem = 4096;
    a.maxSwap = 1024;
    a.maxTmp = 512;
    a.nDisks = 1;
    for (int i = 0; i < SIM_NLOAD; i++)
        a.load[i] = static_cast<float>(i) + 0.5f;
    a.numaNodes = numa;
    return a;
}

class SimPlugin : public testutil::HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_TRUE(ctl_.open());
        ctl_.reset(0);
        setRoq(RQP_NQX_LIBDIR, ROQ_SIMTEST_DIR);
        setRoq(RQP_NQX_ROQSIM_PLUGIN, "libroqsimtest");
        savedLimit_ = hostInactivityLimit;
        savedSample_ = sampleIntvl;
        savedExch_ = exchIntvl;
    }
    void TearDown() override {
        resetSimPlugin_();
        for (int row : {RQP_NQX_LIBDIR, RQP_NQX_ROQSIM_PLUGIN, RQP_NQB_QTA_PORT,
                        RQP_NQX_CRAYLINUX_FRONT_NODES, RQP_NQX_CONFDIR})
            setRoq(row, nullptr);
        roqSettingsForTest_().clusterParams.hostInactivityLimit = savedLimit_;
        roqSettingsForTest_().clusterParams.sampleIntvl = savedSample_;
        roqSettingsForTest_().clusterParams.exchIntvl = savedExch_;
        setMyHostForTest_(nullptr);
        HostFixture::TearDown();
    }
    // Server hosts v01 .. vNN of the local cluster, virtual nodes unless
    // plain is set.
    std::vector<hostNode*> servers(int n, bool plain = false) {
        std::vector<hostNode*> out;
        for (int i = 1; i <= n; i++) {
            char name[16], addr[32];
            snprintf(name, sizeof name, "v%02d", i);
            snprintf(addr, sizeof addr, "10.0.9.%d", i);
            testutil::forwardMap()[name] = {addr};
            Entry e(name, 1);
            if (!plain)
                e.e.flags |= HFLAG_VNODE;
            hostNode* h = add(e);
            EXPECT_NE(h, nullptr) << name;
            out.push_back(h);
        }
        return out;
    }

    Control ctl_;
    int16_t savedLimit_ = 0;
    float savedSample_ = 0, savedExch_ = 0;
};

TEST_F(SimPlugin, RefusedLibrariesLeaveNoPlugin) {
    write("junk.so", "not a shared object\n");
    struct Case {
        const char* dir;  // null: the doubles' directory
        const char* name;
        int initResult;
        const char* logged;
    } cases[] = {
        {nullptr, "nosuch", 0, "simulation plugin"},
        {nullptr, "libroqsimnofin", 0, "symbol sim_roqfin cannot be found"},
        {"tmp", "junk", 0, "dlopen"},
        {nullptr, "../lib/libroqsimtest", 0, "doesnot exist"},
        {nullptr, "libroqsimtest", 3, "sim_roqinit() failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setRoq(RQP_NQX_LIBDIR, c.dir ? dir_.path().c_str() : ROQ_SIMTEST_DIR);
        setRoq(RQP_NQX_ROQSIM_PLUGIN, c.name);
        ctl_.reset(c.initResult);
        EXPECT_EQ(sim_init(), -1);
        EXPECT_EQ(simPluginLoaded(), 0);
        bool seen = false;
        for (const std::string& m : log_.messages())
            seen = seen || m.find(c.logged) != std::string::npos;
        EXPECT_TRUE(seen);
    }
    // Without a plug-in nothing is asked and nothing changes.
    std::vector<hostNode*> v = servers(2);
    sim_updateHostLoad();
    sim_updateHostInfo();
    EXPECT_STREQ(ctl_.asked(), "");
    EXPECT_EQ(v[0]->status[0], HOST_STAT_UNAVAIL);
    EXPECT_EQ(v[0]->infoValid, 0);
}

// The plug-in runs as root: a copy that another user owns or may write,
// or that lies in a directory others may write, is not loaded, and the
// daemon says why.
TEST_F(SimPlugin, OnlyRootsPluginInRootsDirectoryIsLoaded) {
    const std::string original =
        testutil::readFile(std::string(ROQ_SIMTEST_DIR) + "/libroqsimtest.so");
    ASSERT_FALSE(original.empty());
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode, dirMode;
        const char* logged;
        int loaded;
    } cases[] = {
        {"owned by another user", 65534, 0755, 0755, "is owned by", 0},
        {"writable by its group", 0, 0775, 0755, "others has write permission", 0},
        {"in a directory others may write", 0, 0755, 0777, "others has write permission", 0},
        {"root's, in root's directory", 0, 0755, 0755, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir;
        const std::string path = dir.file("libroqcopy.so");
        testutil::writeFile(path, original);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), c.dirMode), 0);
        setRoq(RQP_NQX_LIBDIR, dir.path().c_str());
        setRoq(RQP_NQX_ROQSIM_PLUGIN, "libroqcopy");
        ctl_.reset(0);
        EXPECT_EQ(sim_init(), c.loaded ? 0 : -1);
        EXPECT_EQ(simPluginLoaded(), c.loaded);
        if (c.logged != nullptr) {
            bool seen = false;
            for (const std::string& m : log_.messages())
                seen = seen || m.find(c.logged) != std::string::npos;
            EXPECT_TRUE(seen);
        }
        resetSimPlugin_();
        chmod(dir.path().c_str(), 0700);
    }
}

TEST_F(SimPlugin, StartTellsThePluginTheSettings) {
    setRoq(RQP_NQB_QTA_PORT, "6881");
    setRoq(RQP_NQX_CRAYLINUX_FRONT_NODES, "v01 v02");
    setRoq(RQP_NQX_CONFDIR, "/etc/nqx");
    ASSERT_EQ(sim_init(), 0);
    EXPECT_EQ(simPluginLoaded(), 1);
    EXPECT_EQ(std::string(ctl_.params()),
              "/etc/nqx|c1|" + std::to_string(getLogClassMask_()) + "|6881|-1|-1|v01 v02|0|0");
    EXPECT_TRUE(log_.has("loadSimPlugin: loading roq simulation plugin, version simtest 1.0"));
    EXPECT_TRUE(log_.has("simtest: initialised in test"));  // through the daemon's log
}

TEST_F(SimPlugin, EachVirtualNodeOncePerCycleOfShares) {
    std::vector<hostNode*> v = servers(10);
    hostNode* plain = v[3];
    plain->hostFlags &= ~HFLAG_VNODE;
    for (hostNode* h : v) {
        simHostAttr a = attrs(1, 2, 1, 0);
        if (h != v[5])  // v06 is unknown to the simulation
            ctl_.addHost(h->hostName, &a, "LINUX", "PC");
    }
    roqSettingsForTest_().clusterParams.hostInactivityLimit = 5;
    roqSettingsForTest_().clusterParams.exchIntvl = 15;
    roqSettingsForTest_().clusterParams.sampleIntvl = 5;  // 4 x 15 / 5 = 12 shares of one host
    ASSERT_EQ(sim_init(), 0);
    std::string passes;
    for (int pass = 0; pass < 24; pass++) {
        sim_updateHostLoad();
        passes += std::string("[") + ctl_.asked() + "]";
    }
    const std::string cycle =
        "[v01:2 ][v02:2 ][v03:2 ][][v05:2 ][v06:2 ][v07:2 ][v08:2 ]"
        "[v09:2 ][v10:2 ][][]";
    EXPECT_EQ(passes, cycle + cycle);
    EXPECT_TRUE(log_.has("sim_updateHostLoad: host v04 NOT a vnode. Move to next host") ||
                !(logClass & (LC_EXEC | LC_TRACE | LC_HPC)));
    EXPECT_TRUE(log_.has("sim_updateHostLoad: simulation module does not know the host v06"));
    EXPECT_EQ(v[5]->status[0], static_cast<uint32_t>(HOST_STAT_UNAVAIL));
    EXPECT_EQ(v[0]->status[0] & HOST_STAT_UNAVAIL, 0u);
    EXPECT_EQ(v[0]->infoValid, 1);
    EXPECT_EQ(plain->infoValid, 0);
}

// The configuration refresh asks every virtual node in mode 1 in one pass;
// an unknown node becomes unavailable, a plain host is passed over.
TEST_F(SimPlugin, ConfigurationRefreshAsksEveryVirtualNode) {
    std::vector<hostNode*> v = servers(4);
    v[1]->hostFlags &= ~HFLAG_VNODE;
    for (hostNode* h : v) {
        simHostAttr a = attrs(2, 2, 1, 0);
        if (h != v[3])
            ctl_.addHost(h->hostName, &a, "LINUX", "PC");
    }
    sim_updateHostConf();
    EXPECT_STREQ(ctl_.asked(), "") << "nothing without a plug-in";
    ASSERT_EQ(sim_init(), 0);
    v[3]->status[0] = 0;
    sim_updateHostConf();
    EXPECT_STREQ(ctl_.asked(), "v01:1 v03:1 v04:1 ");
    EXPECT_EQ(v[0]->statInfo.maxCpus, 2);
    EXPECT_EQ(v[3]->status[0], static_cast<uint32_t>(HOST_STAT_UNAVAIL));
    EXPECT_TRUE(log_.has("sim_updateHostConf: simulation module does not know the host v04"));
}

TEST_F(SimPlugin, TheLocalHostIsNeverAsked) {
    std::vector<hostNode*> v = servers(3);
    setMyHostForTest_(v[1]);
    for (hostNode* h : v) {
        simHostAttr a = attrs(1, 1, 1, 0);
        ctl_.addHost(h->hostName, &a, nullptr, nullptr);
    }
    ASSERT_EQ(sim_init(), 0);
    sim_updateHostInfo();
    EXPECT_STREQ(ctl_.asked(), "v01:0 v03:0 ");
}

TEST_F(SimPlugin, RecordsMakeTheHostsStaticValuesLoadAndTree) {
    std::vector<hostNode*> v = servers(2);
    simHostAttr numa = attrs(8, 4, 2, 2);
    ctl_.addHost("v01", &numa, "LINUX", "PC");
    simHostAttr flat = attrs(2, 3, 1, 0);
    ctl_.addHost("v02", &flat, "NOSUCHTYPE", "NOSUCHMODEL");
    const int pcRefs = allInfo.modelRefs[findHostModelNo("PC")];
    const int defaultRefs = allInfo.modelRefs[1];
    ASSERT_EQ(sim_init(), 0);
    sim_updateHostInfo();

    hostNode* a = v[0];
    EXPECT_EQ(a->statInfo.maxCpus, 8);
    EXPECT_EQ(a->statInfo.cores_per_proc, 4);
    EXPECT_EQ(a->statInfo.threads_per_core, 2);
    EXPECT_EQ(a->statInfo.maxMem, 4096);
    EXPECT_EQ(a->hostType, findHostTypeNo("LINUX"));
    EXPECT_EQ(a->hostModel, findHostModelNo("PC"));
    EXPECT_STREQ(a->statInfo.hostType, "LINUX");
    EXPECT_EQ(allInfo.modelRefs[a->hostModel], pcRefs + 1);
    EXPECT_EQ(a->infoValid, 1);
    EXPECT_EQ(a->protoVersion, 2);
    EXPECT_NE(a->hostFlags & 0x200u, 0u);
    EXPECT_NE(myClusterPtr->typeClass & (1 << a->hostType), 0);
    // 2 NUMA nodes, 4 sockets each, 4 cores per socket, 2 PUs per core.
    ASSERT_NE(a->topology, nullptr);
    EXPECT_EQ(xtree_countType(a->topology, XTREE_NUMA), 2);
    EXPECT_EQ(xtree_countType(a->topology, XTREE_SOCKET), 8);
    EXPECT_EQ(xtree_countType(a->topology, XTREE_CORE), 32);
    EXPECT_EQ(xtree_countType(a->topology, XTREE_PU), 64);
    const xtree* lastCore = xtree_child(xtree_child(xtree_child(a->topology, 1), 3), 3);
    EXPECT_EQ(xtree_child(lastCore, 1)->index, 63);
    EXPECT_FLOAT_EQ(xtree_findAttr(xtree_child(a->topology, 0), XTREE_ATTR_MEMORY)->value.v.f,
                    2048.0f);
    // The load arrived as a received vector.
    EXPECT_FLOAT_EQ(a->rawLoadIndex[3], 3.5f);    // ut
    EXPECT_FLOAT_EQ(a->rawLoadIndex[10], 10.5f);  // mem
    EXPECT_NE(a->lastLoadTime, 0);
    EXPECT_EQ(a->inactivityCount, 0);

    hostNode* b = v[1];
    EXPECT_EQ(b->hostType, 1);  // DEFAULT
    EXPECT_EQ(b->hostModel, 1);
    EXPECT_EQ(allInfo.modelRefs[1], defaultRefs + 1);
    EXPECT_TRUE(
        log_.has("updateHostConf: unknown host type <NOSUCHTYPE> for host v02, using "
                 "<DEFAULT>"));
    EXPECT_EQ(xtree_countType(b->topology, XTREE_NUMA), 0);
    EXPECT_EQ(xtree_countType(b->topology, XTREE_SOCKET), 2);
    EXPECT_EQ(xtree_countType(b->topology, XTREE_PU), 6);

    // A second fill of valid hosts counts no host twice.
    sim_updateHostInfo();
    EXPECT_EQ(allInfo.modelRefs[a->hostModel], pcRefs + 1);
    EXPECT_EQ(updateHostConf(nullptr, &numa, 0), -1);
    EXPECT_EQ(updateHostLoad(a, nullptr), -1);
}

TEST_F(SimPlugin, AliveFrontNodes) {
    std::vector<hostNode*> v = servers(3, true);
    for (hostNode* h : v)
        h->lastLoadTime = 1;
    v[0]->status[0] = 0x40000000;             // alive
    v[1]->status[0] = 0x40000000 | 0x400000;  // batch daemon down
    v[2]->status[0] = 0;                      // never up
    EnvVar clear("NQX_CRAYLINUX_FRONT_NODES_ALIVE", nullptr);
    setAvailQtaHosts();  // not configured: nothing
    EXPECT_EQ(getenv("NQX_CRAYLINUX_FRONT_NODES_ALIVE"), nullptr);
    setRoq(RQP_NQX_CRAYLINUX_FRONT_NODES, "v01 v02 v03 nosuch");
    setAvailQtaHosts();
    ASSERT_NE(getenv("NQX_CRAYLINUX_FRONT_NODES_ALIVE"), nullptr);
    EXPECT_STREQ(getenv("NQX_CRAYLINUX_FRONT_NODES_ALIVE"), " v01");
    v[0]->status[0] = 0;
    setAvailQtaHosts();
    EXPECT_STREQ(getenv("NQX_CRAYLINUX_FRONT_NODES_ALIVE"), "");
}

}  // namespace
