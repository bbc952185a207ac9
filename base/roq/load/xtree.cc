// The topology tree's growable arrays, node life cycle and deep copy.
//
// Nodes and arrays are plain C records allocated with the C library, because
// the wire decoders build them slot by slot and the host table frees them
// long after; every allocation has exactly one owner (the array or node that
// holds it).
#include "base/roq/load/xtree.h"

#include <cstdlib>
#include <cstring>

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
