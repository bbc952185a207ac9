// The local host's tree at start-up: from the topology library, or from the
// processor counts; its memory shared among NUMA nodes; the -T print.
#include "base/roq/load/hosttopo.h"

#include <gtest/gtest.h>

#include <string>

#include "base/roq/load/pcts.h"
#include "base/roq/load/topotree.h"
#include "msg/xtree.h"
#include "tests/support/testutil.h"

namespace {

using testutil::EnvVar;

float memoryOf(const xtree* n) {
    const xtreeAttr* a = xtree_findAttr(n, XTREE_ATTR_MEMORY);
    return a != nullptr && a->value.type == XTREE_VT_FLOAT ? a->value.v.f : -1.0f;
}

TEST(HostTopology, BuiltFromTheTopologyLibrary) {
    EnvVar s("HWLOC_SYNTHETIC", "numa:2(memory=2GiB) pack:1 core:2 pu:2");
    xtree* tree = nullptr;
    ASSERT_EQ(buildHostTopology(&tree), 0);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->type, XTREE_HOST);
    EXPECT_EQ(xtree_countType(tree, XTREE_NUMA), 2);
    EXPECT_EQ(xtree_countType(tree, XTREE_PU), 8);
    xtree_free(tree);
    EXPECT_EQ(buildHostTopology(nullptr), 1);
}

TEST(HostTopology, MemorySharedAmongNumaNodes) {
    EnvVar s("HWLOC_SYNTHETIC", "numa:2(memory=2GiB) pack:1 core:1 pu:1");
    xtree* tree = nullptr;
    ASSERT_EQ(buildHostTopology(&tree), 0);
    EXPECT_EQ(setMemAttr(tree, 1000.0f), 0);
    EXPECT_FLOAT_EQ(memoryOf(tree), 1000.0f);
    EXPECT_FLOAT_EQ(memoryOf(xtree_child(tree, 0)), 500.0f);
    EXPECT_FLOAT_EQ(memoryOf(xtree_child(tree, 1)), 500.0f);
    // A NUMA node without NUMA nodes below it is left as it was.
    EXPECT_EQ(setMemAttr(xtree_child(tree, 1), 300.0f), 0);
    EXPECT_FLOAT_EQ(memoryOf(xtree_child(tree, 1)), 500.0f);
    xtree_free(tree);
    EXPECT_EQ(setMemAttr(nullptr, 5.0f), 0);

    // Without NUMA nodes only the Host changes.
    xtree* flat = nullptr;
    xtree_alloc(&flat);
    flat->type = XTREE_HOST;
    int next = 0;
    buildSyntheticTopo(1, 2, 1, &next, flat);
    setMemAttr(flat, 64.0f);
    EXPECT_FLOAT_EQ(memoryOf(flat), 64.0f);
    EXPECT_EQ(xtree_countType(flat, XTREE_CORE), 2);
    xtree_free(flat);
}

TEST(HostTopology, PrintShowsTheProcessorLevels) {
    EnvVar s("HWLOC_SYNTHETIC", "pack:2 l2:1(size=1MiB) core:2 pu:2");
    ASSERT_EQ(buildMyHostTopology(), 0);
    std::string text;
    {
        testutil::StdoutCapture out;
        printHostTopology();
        text = out.text();
    }
    xtree_free(myHostTopology);
    setMyHostTopology(nullptr);
    EXPECT_EQ(text.rfind("Host[", 0), 0u) << text;
    EXPECT_NE(text.find("\n        Socket\n            core(0 1)\n            core(2 3)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("core(6 7)\n"), std::string::npos) << text;
    testutil::StdoutCapture out;
    printHostTopology();  // no tree: nothing
    EXPECT_EQ(out.text(), "");
}

TEST(HostTopology, TreeTotalsOnce) {
    resetPcts_();
    EnvVar s("HWLOC_SYNTHETIC", "pack:2 core:3 pu:2");
    ASSERT_EQ(buildMyHostTopology(), 0);
    initCoreThreadCounts();
    int cores = 0, threads = 0;
    getTreeTotals(&cores, &threads);
    EXPECT_EQ(cores, 6);
    EXPECT_EQ(threads, 12);
    xtree_free(myHostTopology);
    setMyHostTopology(nullptr);
    initCoreThreadCounts();  // computed once per process
    getTreeTotals(&cores, &threads);
    EXPECT_EQ(cores, 6);
    resetPcts_();
}

}  // namespace
