// The local host's processor topology tree.
//
// hwloc attaches NUMA nodes beside the normal tree, as memory children of
// the object whose processors they serve.  The tree peers expect has the
// NUMA node above those processors, so each NUMA node is inserted just above
// the object it is attached to (just below the Host when that is the
// machine); this also holds when one package carries several NUMA nodes,
// which hwloc then attaches to groups or caches inside it.  When several
// NUMA nodes hang on one object, the first takes the object and the others
// stand beside it with memory only.
#include "base/roq/load/topotree.h"

#include <hwloc.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/load/hosttopo.h"
#include "msg/xtree.h"
#include "util/logger.h"
#include "util/sizeunit.h"
#include "util/strutil.h"

namespace {
xtree* localHostTree = nullptr;
}  // namespace
xtree* const& myHostTopology = localHostTree;

int buildMyHostTopology() {
    return localHostTree == nullptr ? buildHostTopology(&localHostTree) : 0;
}

void setMyHostTopology(xtree* tree) {
    localHostTree = tree;
}

void giveMyHostItsTopology() {
    hostNode* me = myHostPtr;
    if (me == nullptr || me->topology == localHostTree)
        return;
    xtree_free(me->topology);
    me->topology = localHostTree;
}

namespace {

// The Host node of the tree being built, so that a socket without a number
// can mark it.
xtree* walkHost = nullptr;

int nodeType(hwloc_obj_type_t t) {
    switch (t) {
        case HWLOC_OBJ_MACHINE:
            return XTREE_HOST;
        case HWLOC_OBJ_NUMANODE:
            return XTREE_NUMA;
        case HWLOC_OBJ_PACKAGE:
            return XTREE_SOCKET;
        case HWLOC_OBJ_L1CACHE:
        case HWLOC_OBJ_L2CACHE:
        case HWLOC_OBJ_L3CACHE:
        case HWLOC_OBJ_L4CACHE:
        case HWLOC_OBJ_L5CACHE:
            return XTREE_CACHE;
        case HWLOC_OBJ_CORE:
            return XTREE_CORE;
        case HWLOC_OBJ_PU:
            return XTREE_PU;
        case HWLOC_OBJ_GROUP:
            return XTREE_GROUP;
        default:
            return 0;
    }
}

const char* hwlocTypeName(hwloc_obj_type_t t) {
    switch (nodeType(t)) {
        case XTREE_HOST:
            return "HWLOC_OBJ_MACHINE";
        case XTREE_NUMA:
            return "HWLOC_OBJ_NODE";
        case XTREE_SOCKET:
            return "HWLOC_OBJ_SOCKET";
        case XTREE_CACHE:
            return "HWLOC_OBJ_CACHE";
        case XTREE_CORE:
            return "HWLOC_OBJ_CORE";
        case XTREE_PU:
            return "HWLOC_OBJ_PU";
        default:
            return "UNKNOWN";
    }
}

// A size for an int attribute: saturated, never wrapped.
int toIntAttr(uint64_t v) {
    return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// Memory of an object in MB, or in the unit for limits when one is set.
int memoryInUnit(hwloc_obj_t obj) {
    uint64_t bytes = obj->total_memory;
    int unit = getSizeUnit_();
    if (unit > 0) {
        int64_t b =
            bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
        int64_t v = scaleDownBy1024_(b, unit);
        return toIntAttr(v < 0 ? 0 : static_cast<uint64_t>(v));
    }
    return toIntAttr(bytes >> 20);
}

void setTopAttrs(xtree* node, hwloc_obj_t obj) {
    node->type = nodeType(obj->type);
    node->index = static_cast<int>(obj->os_index);
    if (logClass2[LC2_TOPOLOGY])
        nq_logmsg(LOG_DEBUG2, "%s: %s, id %d", "setTopAttrs", hwlocTypeName(obj->type),
                  node->index);
    switch (node->type) {
        case XTREE_HOST:
            walkHost = node;
            xtree_setAttr(node, XTREE_ATTR_TOPO_KIND, XTREE_VT_INT, 2);
            xtree_setAttr(node, XTREE_ATTR_BIND_ENABLE, XTREE_VT_INT, 0);
            xtree_setAttr(node, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT,
                          static_cast<double>(memoryInUnit(obj)));
            break;
        case XTREE_NUMA:
            xtree_setAttr(node, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT,
                          static_cast<double>(memoryInUnit(obj)));
            break;
        case XTREE_SOCKET:
            if (obj->os_index >= 0x7fffffffu && walkHost != nullptr)
                xtree_setAttr(walkHost, XTREE_ATTR_TOPO_KIND, XTREE_VT_INT, 1);
            break;
        case XTREE_CACHE:
            xtree_setAttr(node, XTREE_ATTR_CACHE_SIZE, XTREE_VT_INT,
                          toIntAttr(obj->attr->cache.size));
            xtree_setAttr(node, XTREE_ATTR_LEVEL, XTREE_VT_INT,
                          static_cast<int>(obj->attr->cache.depth));
            break;
        default:
            break;
    }
}

// Adds a NUMA node under parent for every NUMA node among obj's memory
// children (through memory-side caches); *first receives the first.
int addNumaNodes(xtree* parent, hwloc_obj_t obj, xtree** first) {
    for (hwloc_obj_t m = obj->memory_first_child; m != nullptr; m = m->next_sibling) {
        if (m->type != HWLOC_OBJ_NUMANODE) {
            int rc = addNumaNodes(parent, m, first);
            if (rc < 0)
                return rc;
            continue;
        }
        xtree* numa = nullptr;
        int rc = xtree_addChild(parent, &numa);
        if (rc < 0)
            return rc;
        setTopAttrs(numa, m);
        if (*first == nullptr)
            *first = numa;
    }
    return 0;
}

int addTopNodes(xtree* parent, hwloc_obj_t obj, int depth) {
    if (logClass2[LC2_TOPOLOGY])
        nq_logmsg(LOG_DEBUG2, "%s: %s, depth %d", "addTopNodes", hwlocTypeName(obj->type), depth);
    xtree* numa = nullptr;
    int rc = addNumaNodes(parent, obj, &numa);
    if (rc < 0)
        return rc;
    xtree* holder = numa != nullptr ? numa : parent;
    xtree* target = holder;
    const int type = nodeType(obj->type);
    if (type == XTREE_HOST) {
        setTopAttrs(parent, obj);
    } else if (type != 0) {
        rc = xtree_addChild(holder, &target);
        if (rc < 0)
            return rc;
        setTopAttrs(target, obj);
    } else if (logClass2[LC2_TOPOLOGY]) {
        nq_logmsg(LOG_DEBUG2, "%s: %s, depth %d", "addTopNodes", hwlocTypeName(obj->type), depth);
    }
    for (unsigned i = 0; i < obj->arity; i++) {
        rc = addTopNodes(target, obj->children[i], depth + 1);
        if (rc < 0)
            return rc;
    }
    return 0;
}

}  // namespace

bool loadHwlocTopology(hwloc_topology_t* topo) {
    if (hwloc_topology_init(topo) != 0)
        return false;
    if (hwloc_topology_load(*topo) != 0) {
        hwloc_topology_destroy(*topo);
        return false;
    }
    return true;
}

int buildTopologyTree(xtree* hostNode) {
    hwloc_topology_t topo;
    if (!loadHwlocTopology(&topo))
        return -1;
    walkHost = nullptr;
    int rc = addTopNodes(hostNode, hwloc_get_root_obj(topo), 0);
    walkHost = nullptr;
    if (rc < 0) {
        xtree_clear(hostNode);
        xtree_init(hostNode);
    }
    hwloc_topology_destroy(topo);
    return rc;
}

int buildSyntheticTopo(int procs, int cores, int threads, int* nextPu, xtree* node) {
    int count, childType;
    switch (node->type) {
        case XTREE_HOST:
            count = procs;
            childType = XTREE_SOCKET;
            break;
        case XTREE_SOCKET:
            count = cores;
            childType = XTREE_CORE;
            break;
        case XTREE_CORE:
            count = threads;
            childType = XTREE_PU;
            break;
        default:
            return 0;
    }
    for (int i = 0; i < count; i++) {
        xtree* child = nullptr;
        if (xtree_addChild(node, &child) < 0)
            return -1;
        child->type = childType;
        child->index = childType == XTREE_PU ? (*nextPu)++ : i;
        if (buildSyntheticTopo(procs, cores, threads, nextPu, child) < 0)
            return -1;
    }
    return 0;
}

void setNumaMemAttr(xtree* node, float memory) {
    if (node == nullptr)
        return;
    if (node->type == XTREE_NUMA)
        xtree_setAttr(node, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, static_cast<double>(memory));
    for (int i = 0; i < node->children.count; i++)
        setNumaMemAttr(xtree_child(node, i), memory);
}

int countTopNodes(const xtree* tree, int type) {
    return xtree_countType(tree, type);
}

int fixPctCounts(int* procs, int* cores, int* threads) {
    if (procs == nullptr || cores == nullptr || threads == nullptr)
        return -1;
    if (*procs == 0) {
        if (*cores == 0) {
            if (*threads == 0)
                return -1;
            *procs = *cores = *threads;
        } else {
            *procs = 1;
        }
    }
    if (*cores == 0)
        *cores = *procs;
    if (*threads == 0)
        *threads = *cores;
    return 0;
}

int getLocalHostPcts(const xtree* tree, int* procs, int* cores, int* threads) {
    if (tree == nullptr)
        return -1;
    return totalsFromCounts(xtree_countType(tree, XTREE_SOCKET), xtree_countType(tree, XTREE_CORE),
                            xtree_countType(tree, XTREE_PU), procs, cores, threads);
}

int totalsFromCounts(int sockets, int cores, int pus, int* procs, int* totalCores,
                     int* totalThreads) {
    int s = sockets, c = cores, t = pus;
    if (fixPctCounts(&s, &c, &t) != 0)
        return -1;
    if (procs != nullptr)
        *procs = s;
    if (totalCores != nullptr)
        *totalCores = c;
    if (totalThreads != nullptr)
        *totalThreads = t;
    return 0;
}

namespace {

// The child of parent with that type whose int attribute key equals value.
xtree* childWithInt(xtree* parent, int type, int key, int value) {
    for (int i = 0; xtree_child(parent, i) != nullptr; i++) {
        xtree* c = xtree_child(parent, i);
        const xtreeAttr* a = c->type == type ? xtree_findAttr(c, key) : nullptr;
        if (a != nullptr && a->value.type == XTREE_VT_INT && a->value.v.i == value)
            return c;
    }
    return nullptr;
}

// A new child of the type, with an attribute set; null when memory runs out.
xtree* newChild(xtree* parent, int type, int index) {
    xtree* c = nullptr;
    if (xtree_addChild(parent, &c) != 0)
        return nullptr;
    c->type = type;
    c->index = index;
    return c;
}

// The number a text of digits stands for; false for other text or a number
// beyond an int.
bool digitsValue(const char* text, int* value) {
    if (!isDigitString_(text))
        return false;
    errno = 0;
    const long v = strtol(text, nullptr, 10);
    if (errno != 0 || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

xtree* addGpuTopNode(xtree* parent, const char* text, int kind) {
    if (parent == nullptr || text == nullptr || *text == '\0')
        return nullptr;
    int value = 0;
    switch (kind) {
        case XTREE_NUMA: {
            if (!isFloatString_(text))
                return nullptr;
            const double d = strtod(text, nullptr);
            if (d < 0)
                return parent;
            if (d >= static_cast<double>(INT_MAX))
                return nullptr;
            const int index = static_cast<int>(d);
            for (int i = 0; xtree_child(parent, i) != nullptr; i++) {
                xtree* c = xtree_child(parent, i);
                if (c->type == XTREE_NUMA && c->index == index)
                    return c;
            }
            return newChild(parent, XTREE_NUMA, index);
        }
        case XTREE_BRIDGE:
        case 0: {
            if (!digitsValue(text, &value))
                return nullptr;
            // A bridge found by its number serves both kinds; a new node is
            // of the kind asked for.
            xtree* found = childWithInt(parent, XTREE_BRIDGE, XTREE_ATTR_DEVICE_NO, value);
            if (found != nullptr)
                return found;
            xtree* c = newChild(parent, kind, 0);
            if (c != nullptr && xtree_setAttr(c, XTREE_ATTR_DEVICE_NO, XTREE_VT_INT, value) != 0)
                return nullptr;
            return c;
        }
        case XTREE_PCIDEV: {
            for (int i = 0; xtree_child(parent, i) != nullptr; i++) {
                const xtree* c = xtree_child(parent, i);
                const xtreeAttr* a =
                    c->type == XTREE_PCIDEV ? xtree_findAttr(c, XTREE_ATTR_BUS_ID) : nullptr;
                if (a != nullptr && a->value.type == XTREE_VT_STRING && a->value.v.s != nullptr &&
                    strcmp(a->value.v.s, text) == 0) {
                    nq_logmsg(LOG_DEBUG, "%s: PCI device %s is duplicated.", "addGpuTopNode", text);
                    return nullptr;
                }
            }
            xtree* c = newChild(parent, XTREE_PCIDEV, 0);
            if (c != nullptr && xtree_setAttr(c, XTREE_ATTR_BUS_ID, XTREE_VT_STRING, text) != 0)
                return nullptr;
            return c;
        }
        default:
            return nullptr;
    }
}
