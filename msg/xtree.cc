// The topology tree's growable arrays, node life cycle and deep copy.
//
// Nodes and arrays are plain C records allocated with the C library, because
// the wire decoders build them slot by slot and the host table frees them
// long after; every allocation has exactly one owner (the array or node that
// holds it).
#include "msg/xtree.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/logger.h"
#include "util/sizeunit.h"

namespace {

const int kGrowStep = 5;
const int kNoMem = -12;

void arrayInit(xtreeArray* a, int elemSize, int (*init)(void*), void (*destroy)(void*)) {
    a->count = 0;
    a->capacity = 0;
    a->step = kGrowStep;
    a->elemSize = elemSize;
    a->data = nullptr;
    a->init = init;
    a->destroy = destroy;
}

// Runs the destroy callback over every element and releases the array.
void arrayEmpty(xtreeArray* a) {
    if (a->destroy != nullptr) {
        for (int i = 0; i < a->count; i++) {
            a->destroy(static_cast<char*>(a->data) + static_cast<size_t>(i) * a->elemSize);
        }
    }
    free(a->data);
    a->data = nullptr;
    a->count = 0;
    a->capacity = 0;
}

}  // namespace

int xtree_attrInit(void* attr) {
    auto* a = static_cast<xtreeAttr*>(attr);
    a->key = 0;
    a->value.type = XTREE_VT_UNKNOWN;
    a->value.v.l = 0;
    return 0;
}

void xtree_attrFree(void* attr) {
    auto* a = static_cast<xtreeAttr*>(attr);
    if (a->value.type == XTREE_VT_STRING) {
        free(a->value.v.s);
        a->value.v.s = nullptr;
    }
}

int xtree_alloc(void* slot) {
    auto** np = static_cast<xtree**>(slot);
    auto* node = static_cast<xtree*>(malloc(sizeof(xtree)));
    if (node == nullptr) {
        *np = nullptr;
        return kNoMem;
    }
    xtree_init(node);
    *np = node;
    return 0;
}

void xtree_childFree(void* slot) {
    auto** np = static_cast<xtree**>(slot);
    xtree_free(*np);
    *np = nullptr;
}

int xtree_init(xtree* node) {
    node->type = 0;
    node->index = 0;
    arrayInit(&node->attrs, sizeof(xtreeAttr), xtree_attrInit, xtree_attrFree);
    arrayInit(&node->children, sizeof(xtree*), xtree_alloc, xtree_childFree);
    return 0;
}

int xtree_setValue(xtreeValue* slot, int type, va_list* ap) {
    if (slot->type == XTREE_VT_STRING) {
        free(slot->v.s);
        slot->v.s = nullptr;
    }
    slot->type = type;
    switch (type) {
        case XTREE_VT_INT:
            slot->v.l = 0;
            slot->v.i = va_arg(*ap, int32_t);
            break;
        case XTREE_VT_UINT:
            slot->v.l = 0;
            slot->v.u = va_arg(*ap, uint32_t);
            break;
        case XTREE_VT_FLOAT:
            slot->v.l = 0;
            slot->v.f = static_cast<float>(va_arg(*ap, double));
            break;
        case XTREE_VT_LONG64:
            slot->v.l = va_arg(*ap, int64_t);
            break;
        case XTREE_VT_STRING: {
            const char* s = va_arg(*ap, const char*);
            slot->v.s = s != nullptr ? strdup(s) : nullptr;
            break;
        }
        default:
            slot->v.l = 0;
            break;
    }
    return 0;
}

int xtree_setValueArgs(xtreeValue* slot, int type, ...) {
    va_list ap;
    va_start(ap, type);
    int rc = xtree_setValue(slot, type, &ap);
    va_end(ap);
    return rc;
}

int xtree_arrayAppend(xtreeArray* array, void** slot) {
    if (array->count >= array->capacity) {
        size_t newCap = static_cast<size_t>(array->capacity) + static_cast<size_t>(array->step);
        void* grown = realloc(array->data, newCap * static_cast<size_t>(array->elemSize));
        if (grown == nullptr) {
            return kNoMem;
        }
        array->data = grown;
        array->capacity = static_cast<int>(newCap);
    }
    void* elem = static_cast<char*>(array->data) +
                 static_cast<size_t>(array->count) * static_cast<size_t>(array->elemSize);
    if (array->init != nullptr) {
        int rc = array->init(elem);
        if (rc < 0) {
            return rc;
        }
    }
    array->count++;
    *slot = elem;
    return 0;
}

int xtree_addChild(xtree* node, xtree** child) {
    void* slot = nullptr;
    int rc = xtree_arrayAppend(&node->children, &slot);
    if (rc < 0) {
        return rc;
    }
    *child = *static_cast<xtree**>(slot);
    return 0;
}

int xtree_clear(xtree* node) {
    if (node == nullptr) {
        return 0;
    }
    arrayEmpty(&node->children);
    arrayEmpty(&node->attrs);
    return 0;
}

void xtree_free(xtree* node) {
    if (node == nullptr) {
        return;
    }
    xtree_clear(node);
    free(node);
}

namespace {

// Copies src's attributes and subtree into the initialised node dst; -12
// when memory runs out (dst then holds a partial copy for the caller to free).
int copyInto(xtree* dst, const xtree* src) {
    dst->type = src->type;
    dst->index = src->index;
    const auto* attrs = static_cast<const xtreeAttr*>(src->attrs.data);
    for (int i = 0; i < src->attrs.count; i++) {
        void* slot = nullptr;
        int rc = xtree_arrayAppend(&dst->attrs, &slot);
        if (rc < 0) {
            return rc;
        }
        auto* a = static_cast<xtreeAttr*>(slot);
        a->key = attrs[i].key;
        const xtreeValue& v = attrs[i].value;
        if (v.type == XTREE_VT_STRING) {
            a->value.type = XTREE_VT_STRING;
            a->value.v.s = strdup(v.v.s != nullptr ? v.v.s : "");
            if (a->value.v.s == nullptr) {
                return kNoMem;
            }
        } else {
            a->value = v;
        }
    }
    auto* const* kids = static_cast<xtree* const*>(src->children.data);
    for (int i = 0; i < src->children.count; i++) {
        xtree* child = nullptr;
        int rc = xtree_addChild(dst, &child);
        if (rc < 0) {
            return rc;
        }
        rc = copyInto(child, kids[i]);
        if (rc < 0) {
            return rc;
        }
    }
    return 0;
}

}  // namespace

xtree* xtree_dup(const xtree* node) {
    if (node == nullptr) {
        return nullptr;
    }
    xtree* copy = nullptr;
    if (xtree_alloc(&copy) < 0) {
        return nullptr;
    }
    if (copyInto(copy, node) < 0) {
        xtree_free(copy);
        return nullptr;
    }
    return copy;
}

int xtree_countType(const xtree* node, int type) {
    if (node == nullptr)
        return 0;
    int n = 0;
    const xtree* const* kids = static_cast<const xtree* const*>(node->children.data);
    for (int i = 0; i < node->children.count; i++) {
        if (kids[i] == nullptr)
            continue;
        n += kids[i]->type == type ? 1 : xtree_countType(kids[i], type);
    }
    return n;
}

const char* xtree_typeName(int type) {
    static const char* const kNames[] = {"Cluster", "Host", "NUMA",  "Socket", "Cache",
                                         "core",    "PU",   "Group", "Bridge", "PCI Device"};
    if (type < XTREE_CLUSTER || type > XTREE_PCIDEV)
        return "UNKNOWN";
    return kNames[type - 1];
}

xtreeAttr* xtree_findAttr(const xtree* node, int key) {
    if (node == nullptr)
        return nullptr;
    auto* attrs = static_cast<xtreeAttr*>(node->attrs.data);
    for (int i = 0; i < node->attrs.count; i++)
        if (attrs[i].key == key)
            return &attrs[i];
    return nullptr;
}

int xtree_setAttr(xtree* node, int key, int type, ...) {
    xtreeAttr* a = xtree_findAttr(node, key);
    if (a == nullptr) {
        void* slot = nullptr;
        int rc = xtree_arrayAppend(&node->attrs, &slot);
        if (rc < 0)
            return rc;
        a = static_cast<xtreeAttr*>(slot);
        a->key = key;
    }
    va_list ap;
    va_start(ap, type);
    xtree_setValue(&a->value, type, &ap);
    va_end(ap);
    return 0;
}

xtree* xtree_child(const xtree* node, int i) {
    if (node == nullptr || i < 0 || i >= node->children.count)
        return nullptr;
    return static_cast<xtree**>(node->children.data)[i];
}

namespace {

bool keptByFilter(int type) {
    return type == XTREE_NUMA || type == XTREE_SOCKET || type == XTREE_CORE || type == XTREE_PU;
}

// Copies type, index and attributes only.
int copyOwn(xtree* dst, const xtree* src) {
    dst->type = src->type;
    dst->index = src->index;
    const auto* attrs = static_cast<const xtreeAttr*>(src->attrs.data);
    for (int i = 0; i < src->attrs.count; i++) {
        void* slot = nullptr;
        int rc = xtree_arrayAppend(&dst->attrs, &slot);
        if (rc < 0)
            return rc;
        auto* a = static_cast<xtreeAttr*>(slot);
        a->key = attrs[i].key;
        const xtreeValue& v = attrs[i].value;
        if (v.type == XTREE_VT_STRING) {
            a->value.type = XTREE_VT_STRING;
            a->value.v.s = strdup(v.v.s != nullptr ? v.v.s : "");
            if (a->value.v.s == nullptr)
                return kNoMem;
        } else {
            a->value = v;
        }
    }
    return 0;
}

int filterInto(xtree* current, const xtree* src) {
    for (int i = 0; i < src->children.count; i++) {
        const xtree* kid = xtree_child(src, i);
        if (kid == nullptr)
            continue;
        xtree* target = current;
        if (keptByFilter(kid->type)) {
            int rc = xtree_addChild(current, &target);
            if (rc < 0)
                return rc;
            rc = copyOwn(target, kid);
            if (rc < 0)
                return rc;
        }
        int rc = filterInto(target, kid);
        if (rc < 0)
            return rc;
    }
    return 0;
}

float memoryOf(const xtree* node, int key) {
    const xtreeAttr* a = xtree_findAttr(node, key);
    return a != nullptr && a->value.type == XTREE_VT_FLOAT ? a->value.v.f : 0.0f;
}

}  // namespace

xtree* xtree_dupFiltered(const xtree* node) {
    if (node == nullptr)
        return nullptr;
    xtree* copy = nullptr;
    if (xtree_alloc(&copy) < 0)
        return nullptr;
    if (copyOwn(copy, node) < 0 || filterInto(copy, node) < 0) {
        xtree_free(copy);
        return nullptr;
    }
    return copy;
}

int xtree_compare(const xtree* a, const xtree* b) {
    if (a == nullptr && b == nullptr)
        return 0;
    if (a == nullptr || b == nullptr)
        return 1;
    if (a->type != b->type || a->index != b->index || a->children.count != b->children.count)
        return 1;
    if (a->type == XTREE_HOST || a->type == XTREE_NUMA) {
        double ma = memoryOf(a, XTREE_ATTR_MEMORY), mb = memoryOf(b, XTREE_ATTR_MEMORY);
        if (std::fabs(ma - mb) > 1e-5 * std::fabs(mb))
            return 1;
    }
    for (int i = 0; i < a->children.count; i++)
        if (xtree_compare(xtree_child(a, i), xtree_child(b, i)) != 0)
            return 1;
    return 0;
}

namespace {

// The memory text of a Host or NUMA line.
std::string memoryText(const xtree* node, int key, int unit) {
    static const char kUnits[] = " KMGTPE";
    const xtreeAttr* a = xtree_findAttr(node, key);
    char buf[64];
    if (a != nullptr && a->value.type == XTREE_VT_FLOAT && a->value.v.f >= 0.0f &&
        a->value.v.f < 2147483648.0f) {
        if (unit > 0) {
            float shown = 0;
            int shownUnit = unit;
            toDisplayUnit_(static_cast<int>(a->value.v.f), unit, &shown, &shownUnit);
            char letter = shownUnit >= 0 && shownUnit < 7 ? kUnits[shownUnit] : '?';
            snprintf(buf, sizeof buf, "%g%c", static_cast<double>(shown), letter);
        } else {
            snprintf(buf, sizeof buf, "%dM", static_cast<int>(a->value.v.f));
        }
    } else {
        snprintf(buf, sizeof buf, "0%c", unit > 0 && unit < 7 ? kUnits[unit] : 'M');
    }
    return buf[0] != '\0' ? buf : "-";
}

// "0 1 2": the PU children of a node whose first child is a PU.
std::string puList(const xtree* node, int flags) {
    const xtree* first = xtree_child(node, 0);
    if (first == nullptr || first->type != XTREE_PU)
        return std::string();
    std::string list;
    for (int i = 0; i < node->children.count; i++) {
        const xtree* kid = xtree_child(node, i);
        if (kid == nullptr || kid->type != XTREE_PU)
            continue;
        char buf[32];
        if (flags & XTREE_PRINT_DETAIL) {
            const xtreeAttr* use = xtree_findAttr(kid, XTREE_ATTR_IN_USE);
            bool inUse = use != nullptr && use->value.type == XTREE_VT_INT && use->value.v.i == 1;
            snprintf(buf, sizeof buf, "%s%d ", inUse ? "*" : "", kid->index);
        } else {
            snprintf(buf, sizeof buf, "%d ", kid->index);
        }
        list += buf;
    }
    if (!list.empty())
        list.pop_back();
    return list;
}

void printLine(const xtree* node, int indent, const xtreePrintOpts& o) {
    const std::string pus = puList(node, o.flags);
    const char* name = xtree_typeName(node->type);
    const bool detail = (o.flags & XTREE_PRINT_DETAIL) != 0;
    char number[16] = "";
    if (detail)
        snprintf(number, sizeof number, "%d", node->index);
    switch (node->type) {
        case XTREE_HOST: {
            const std::string mem = memoryText(node, XTREE_ATTR_MEMORY, o.unit);
            const char* host =
                (o.flags & XTREE_PRINT_HOSTNAME) && o.hostName != nullptr ? o.hostName : "";
            if (pus.empty())
                printf("%*s%s[%s] %s\n", indent, "", name, mem.c_str(), host);
            else
                printf("%*s%s[%s](%s) %s\n", indent, "", name, mem.c_str(), pus.c_str(), host);
            break;
        }
        case XTREE_NUMA: {
            const std::string mem = memoryText(node, XTREE_ATTR_MEMORY, o.unit);
            std::string tail = pus.empty() ? "" : " (" + pus + ")";
            if (detail) {
                const std::string used = memoryText(node, XTREE_ATTR_USED_MEMORY, o.unit);
                printf("%*s%s[%d: %s / %s]%s\n", indent, "", name, node->index, used.c_str(),
                       mem.c_str(), tail.c_str());
            } else {
                printf("%*s%s[%d: %s]%s\n", indent, "", name, node->index, mem.c_str(),
                       tail.c_str());
            }
            break;
        }
        case XTREE_SOCKET:
            if (pus.empty())
                printf("%*s%s%s\n", indent, "", name, number);
            else
                printf("%*s%s%s (%s)\n", indent, "", name, number, pus.c_str());
            break;
        case XTREE_CORE:
            if (pus.empty())
                printf("%*s%s%s\n", indent, "", name, number);
            else
                printf("%*s%s%s(%s)\n", indent, "", name, number, pus.c_str());
            break;
        default:
            break;
    }
}

bool hasLine(int type) {
    return type == XTREE_HOST || type == XTREE_NUMA || type == XTREE_SOCKET || type == XTREE_CORE;
}

void printNode(const xtree* node, int depth, const xtreePrintOpts& o) {
    printLine(node, o.indent + 4 * depth, o);
    const int below = hasLine(node->type) ? depth + 1 : depth;
    for (int i = 0; i < node->children.count; i++) {
        const xtree* kid = xtree_child(node, i);
        if (kid == nullptr)
            continue;
        if (kid->type == XTREE_PU)
            break;
        if (kid->type == XTREE_CORE)
            printLine(kid, o.indent + 4 * below, o);
        else
            printNode(kid, below, o);
    }
}

}  // namespace

void xtree_print(const xtree* node, int depth, const xtreePrintOpts* opts) {
    if (node == nullptr)
        return;
    xtreePrintOpts o = opts != nullptr ? *opts : xtreePrintOpts{0, 0, 0, nullptr};
    printNode(node, depth, o);
    fflush(stdout);
}

void dumpHostTopology(const xtree* node, int level) {
    static const char fn[] = "dumpHostTopology";
    if (node == nullptr)
        return;
    const char* name = xtree_typeName(node->type);
    const xtreeAttr* gpus = xtree_findAttr(node, XTREE_ATTR_AVAIL_GPUS);
    if (node->type == XTREE_PCIDEV) {
        const xtreeAttr* bus = xtree_findAttr(node, XTREE_ATTR_BUS_ID);
        const char* id =
            bus != nullptr && bus->value.type == XTREE_VT_STRING && bus->value.v.s != nullptr
                ? bus->value.v.s
                : "UNKOWN";
        nq_logmsg(LOG_DEBUG2, "%s: level-%d %s, GPU busid = %s", fn, level, name, id);
    } else if (gpus != nullptr) {
        nq_logmsg(LOG_DEBUG2, "%s: level-%d %s, avail gpus = %d", fn, level, name, gpus->value.v.i);
    } else {
        nq_logmsg(LOG_DEBUG2, "%s: level-%d %s", fn, level, name);
    }
    for (int i = 0; i < node->children.count; i++)
        dumpHostTopology(xtree_child(node, i), level + 1);
}
