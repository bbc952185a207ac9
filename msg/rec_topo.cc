// Coders of the topology tree and the cpu-binding lists.
//
// The 64-bit attribute value travels as its full high and low 32-bit words.
// Older senders dropped bits 31 and 63 and sent -1 as (0, 0xFFFFFFFF); that
// pair still reads as -1 and -1 is still sent that way, so both generations
// agree on every value they can both express (only 4294967295 itself reads
// as -1).
#include "msg/rec_topo.h"

#include <cstdlib>
#include <cstring>

#include "msg/xdrguard.h"
#include "util/errors.h"

namespace {

const u_int kKeyMask = 0xFFFFF;
const int kTypeShift = 20;
const int kMaxValueType = XTREE_VT_STRING;
// Smallest wire size of one attribute (word and a one-word value) and of
// one node (type, index and the two counts).
const unsigned kMinAttrBytes = 8;
const unsigned kMinNodeBytes = 16;

int releaseValue(xtreeValue* value) {
    if (value->type == XTREE_VT_STRING) {
        free(value->v.s);
        value->v.s = nullptr;
    }
    return 0;
}

void valueFree(xtreeValue* value) {
    releaseValue(value);
}

int stringSize(const xtreeValue* value) {
    if (value->type != XTREE_VT_STRING)
        return 0;
    if (value->v.s == nullptr)
        return 4;
    return 4 + static_cast<int>((strlen(value->v.s) + 3) & ~static_cast<size_t>(3));
}

int long64(XDR* xdrs, int64_t* value) {
    u_int high = 0;
    u_int low = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (*value == -1) {
            low = 0xFFFFFFFFu;
        } else {
            high = static_cast<u_int>(static_cast<uint64_t>(*value) >> 32);
            low = static_cast<u_int>(static_cast<uint64_t>(*value) & 0xFFFFFFFFu);
        }
    }
    if (!xdr_u_int(xdrs, &high) || !xdr_u_int(xdrs, &low))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        if (high == 0 && low == 0xFFFFFFFFu) {
            *value = -1;
        } else {
            *value = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
        }
    }
    return 1;
}

int decodeNode(XDR* xdrs, xtree* node, int depth);

}  // namespace

const xtreeAttrType xtreeAttrTypes[6] = {
    {xtree_xdrNumeric_, "unknown", nullptr, nullptr, 0, nullptr},
    {xtree_xdrNumeric_, "int", xtree_setValueArgs, valueFree, 4, nullptr},
    {xtree_xdrNumeric_, "unsigned int", xtree_setValueArgs, valueFree, 4, nullptr},
    {xtree_xdrNumeric_, "float", xtree_setValueArgs, valueFree, 4, nullptr},
    {xtree_xdrNumeric_, "long64", xtree_setValueArgs, valueFree, 8, nullptr},
    {xtree_xdrString_, "string", xtree_setValueArgs, valueFree, 0, stringSize},
};

int xtree_xdrNumeric_(XDR* xdrs, xtreeValue* value) {
    switch (value->type) {
        case XTREE_VT_INT:
            return xdr_int(xdrs, &value->v.i);
        case XTREE_VT_UINT:
            return xdr_u_int(xdrs, &value->v.u);
        case XTREE_VT_FLOAT:
            return xdr_float(xdrs, &value->v.f);
        case XTREE_VT_LONG64:
            return long64(xdrs, &value->v.l);
        default:
            return 0;
    }
}

int xtree_xdrString_(XDR* xdrs, xtreeValue* value) {
    if (xdrs->x_op == XDR_ENCODE) {
        const char* s = value->v.s != nullptr ? value->v.s : "";
        u_int n = static_cast<u_int>(strlen(s));
        return xdr_u_int(xdrs, &n) && xdr_opaque(xdrs, const_cast<char*>(s), n);
    }
    if (xdrs->x_op != XDR_DECODE)
        return 0;
    u_int n = 0;
    if (!xdr_u_int(xdrs, &n))
        return 0;
    if (!xdrCountFits_(xdrs, n, 1))
        return 0;
    char* scratch = static_cast<char*>(calloc(static_cast<size_t>(n) + 5, 1));
    if (scratch == nullptr)
        return 0;
    int ok = xdr_opaque(xdrs, scratch, n);
    if (ok)
        xtree_setValueArgs(value, XTREE_VT_STRING, scratch);
    free(scratch);
    return ok;
}

int xtree_xdrAttr_(XDR* xdrs, xtreeAttr* attr) {
    u_int word = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        word = (static_cast<u_int>(attr->value.type) << kTypeShift) |
               (static_cast<u_int>(attr->key) & kKeyMask);
    }
    if (!xdr_u_int(xdrs, &word))
        return 0;
    int type = attr->value.type;
    if (xdrs->x_op == XDR_DECODE) {
        type = static_cast<int>(word >> kTypeShift);
        if (type > kMaxValueType)
            return 0;
        releaseValue(&attr->value);
        attr->key = static_cast<int>(word & kKeyMask);
        attr->value.type = type;
        attr->value.v.l = 0;
    }
    if (type < 0 || type > kMaxValueType)
        return 0;
    return xtreeAttrTypes[type].xdr(xdrs, &attr->value);
}

int xtree_encodeNode_(XDR* xdrs, xtree* node) {
    int nAttrs = node->attrs.count;
    int nKids = node->children.count;
    if (!xdr_int(xdrs, &node->type) || !xdr_int(xdrs, &node->index) || !xdr_int(xdrs, &nAttrs)) {
        return 0;
    }
    auto* attrs = static_cast<xtreeAttr*>(node->attrs.data);
    for (int i = 0; i < nAttrs; i++) {
        if (!xtree_xdrAttr_(xdrs, &attrs[i]))
            return 0;
    }
    if (!xdr_int(xdrs, &nKids))
        return 0;
    auto** kids = static_cast<xtree**>(node->children.data);
    for (int i = 0; i < nKids; i++) {
        if (!xtree_encodeNode_(xdrs, kids[i]))
            return 0;
    }
    return 1;
}

namespace {

int decodeNode(XDR* xdrs, xtree* node, int depth) {
    if (depth > XTREE_MAX_DEPTH)
        return 0;
    int nAttrs = 0;
    if (!xdr_int(xdrs, &node->type) || !xdr_int(xdrs, &node->index) || !xdr_int(xdrs, &nAttrs)) {
        return 0;
    }
    if (!xdrCountFits_(xdrs, nAttrs, kMinAttrBytes))
        return 0;
    for (int i = 0; i < nAttrs; i++) {
        void* slot = nullptr;
        if (xtree_arrayAppend(&node->attrs, &slot) < 0)
            return 0;
        if (!xtree_xdrAttr_(xdrs, static_cast<xtreeAttr*>(slot)))
            return 0;
    }
    int nKids = 0;
    if (!xdr_int(xdrs, &nKids))
        return 0;
    if (!xdrCountFits_(xdrs, nKids, kMinNodeBytes))
        return 0;
    for (int i = 0; i < nKids; i++) {
        xtree* child = nullptr;
        if (xtree_addChild(node, &child) < 0)
            return 0;
        if (!decodeNode(xdrs, child, depth + 1))
            return 0;
    }
    return 1;
}

}  // namespace

int xtree_decodeNode_(XDR* xdrs, xtree* node) {
    return decodeNode(xdrs, node, 1);
}

int xtree_xdr(XDR* xdrs, xtree* node) {
    if (node == nullptr)
        return 0;
    if (xdrs->x_op == XDR_ENCODE)
        return xtree_encodeNode_(xdrs, node);
    if (xdrs->x_op != XDR_DECODE)
        return 0;
    if (xtree_decodeNode_(xdrs, node))
        return 1;
    xtree_clear(node);
    node->type = 0;
    node->index = 0;
    return 0;
}

int xtree_attrXdrSize_(const xtreeAttr* attr) {
    int type = attr->value.type;
    if (type <= 0 || type > kMaxValueType)
        return 0;
    const xtreeAttrType& row = xtreeAttrTypes[type];
    return 4 + (row.sizeFn != nullptr ? row.sizeFn(&attr->value) : row.size);
}

int xtree_xdrSize(const xtree* node) {
    int size = 16;
    const auto* attrs = static_cast<const xtreeAttr*>(node->attrs.data);
    for (int i = 0; i < node->attrs.count; i++)
        size += xtree_attrXdrSize_(&attrs[i]);
    auto* const* kids = static_cast<xtree* const*>(node->children.data);
    for (int i = 0; i < node->children.count; i++)
        size += xtree_xdrSize(kids[i]);
    return size;
}

int xdr_cpuBindInfo_(XDR* xdrs, cpuBindInfo* info) {
    if (xdrs->x_op == XDR_FREE) {
        free(info->cpus);
        info->cpus = nullptr;
        info->count = 0;
        return 1;
    }
    if (!xdr_int(xdrs, &info->role) || !xdr_int(xdrs, &info->tag) || !xdr_int(xdrs, &info->count)) {
        return 0;
    }
    if (!xdrCountFits_(xdrs, info->count, 4))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        info->cpus = nullptr;
        if (info->count > 0) {
            info->cpus = static_cast<int32_t*>(calloc(static_cast<size_t>(info->count), 4));
            if (info->cpus == nullptr)
                return 0;
        }
    } else if (info->count > 0 && info->cpus == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->count; i++) {
        if (!xdr_int(xdrs, &info->cpus[i])) {
            if (xdrs->x_op == XDR_DECODE) {
                free(info->cpus);
                info->cpus = nullptr;
            }
            return 0;
        }
    }
    return 1;
}

int xdr_cpuBindInfoList(XDR* xdrs, cpuBindInfoList* list) {
    if (xdrs->x_op == XDR_FREE) {
        for (int i = 0; list->entries != nullptr && i < list->count; i++) {
            xdr_cpuBindInfo_(xdrs, &list->entries[i]);
        }
        free(list->entries);
        list->entries = nullptr;
        list->count = 0;
        return 1;
    }
    if (!xdr_int(xdrs, &list->count))
        return 0;
    if (!xdrCountFits_(xdrs, list->count, 12))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        list->entries = nullptr;
        if (list->count > 0) {
            list->entries = static_cast<cpuBindInfo*>(
                calloc(static_cast<size_t>(list->count), sizeof(cpuBindInfo)));
            if (list->entries == nullptr) {
                nqerrno = NQE_NO_MEM;
                return 0;
            }
        }
    } else if (list->count > 0 && list->entries == nullptr) {
        return 0;
    }
    for (int i = 0; i < list->count; i++) {
        if (!xdr_cpuBindInfo_(xdrs, &list->entries[i])) {
            if (xdrs->x_op == XDR_DECODE) {
                for (int j = 0; j < i; j++)
                    free(list->entries[j].cpus);
                free(list->entries);
                list->entries = nullptr;
            }
            return 0;
        }
    }
    return 1;
}

void freeCpuBindInfoList_(cpuBindInfoList* list) {
    if (list == nullptr)
        return;
    for (int i = 0; list->entries != nullptr && i < list->count; i++)
        free(list->entries[i].cpus);
    free(list->entries);
    free(list);
}
