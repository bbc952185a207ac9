// The local host's topology tree at start-up and in the -T print.
#include "base/roq/load/hosttopo.h"

#include "base/roq/load/loadsample.h"
#include "base/roq/load/pcts.h"
#include "base/roq/load/topotree.h"
#include "msg/namecache.h"
#include "msg/xtree.h"
#include "util/logger.h"
#include "util/sizeunit.h"

int buildHostTopology(xtree** tree) {
    if (tree == nullptr)
        return 1;
    xtree* node = nullptr;
    if (xtree_alloc(&node) < 0) {
        *tree = nullptr;
        return -12;
    }
    node->type = XTREE_HOST;
    *tree = node;
    int rc = buildTopologyTree(node);
    if (rc == 0)
        return 0;
    if (rc < 0) {
        xtree_clear(node);
        xtree_init(node);
        node->type = XTREE_HOST;
    }
    int procs = 0, cores = 0, threads = 0, nextPu = 0;
    getHostPcts(&procs, &cores, &threads);
    rc = buildSyntheticTopo(procs, cores, threads, &nextPu, node);
    if (rc == 0)
        return 0;
    xtree_free(node);
    *tree = nullptr;
    return rc;
}

int setMemAttr(xtree* tree, float memoryMB) {
    if (logClass2[LC2_TOPOLOGY])
        nq_logmsg(LOG_DEBUG2, "%s: linux %d, memory %g", "setMemAttr", 1,
                  static_cast<double>(memoryMB));
    if (tree == nullptr)
        return 0;
    if (tree->type == XTREE_HOST)
        xtree_setAttr(tree, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, static_cast<double>(memoryMB));
    const int numa = xtree_countType(tree, XTREE_NUMA);
    if (numa == 0)
        return 0;
    const float share = memoryMB / static_cast<float>(numa);
    if (tree->type == XTREE_NUMA)
        xtree_setAttr(tree, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, static_cast<double>(share));
    for (int i = 0; i < tree->children.count; i++)
        setNumaMemAttr(xtree_child(tree, i), share);
    return 0;
}

void printHostTopology() {
    xtree* copy = xtree_dupFiltered(myHostTopology);
    if (copy == nullptr)
        return;
    setMemAttr(copy, getMaxMemInUnit());
    int unit = getSizeUnit_();
    xtreePrintOpts opts = {XTREE_PRINT_HOSTNAME, 0, unit > 0 ? unit : 0, nq_getmyhostname2()};
    xtree_print(copy, 0, &opts);
    xtree_free(copy);
}
