// Wire forms of a host's processor topology tree and of the cpu-binding
// lists.  The tree travels inside host records, in the configuration message
// a host sends to its master, and as the reply of the GPU topology request.
//
// Node: type, index, attribute count, per attribute one word
// (value type << 20 | key & 0xFFFFF) and the value, child count, children.
// Decoding is bounded: the depth is capped, counts must fit into the bytes
// left, and value types above 5 are refused.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/xtree.h"

// Deepest tree a decoder accepts (a root alone has depth 1).
enum { XTREE_MAX_DEPTH = 64 };

// One row of the attribute value-type table.
struct xtreeAttrType {
    int (*xdr)(XDR* xdrs, xtreeValue* value);      // codes the value (type 0: fails)
    const char* name;                              // "unknown", "int", ...
    int (*set)(xtreeValue* value, int type, ...);  // stores a value (null for type 0)
    void (*release)(xtreeValue* value);            // frees a string value (null for type 0)
    int size;                                      // encoded size of the value
    int (*sizeFn)(const xtreeValue* value);        // size of variable values, or null
};

// Rows 0 to 5, indexed by value type.
extern const xtreeAttrType xtreeAttrTypes[6];

// Codes a whole tree by the stream's direction (encode or decode); 0 for a
// null node or the free direction.  Decode appends into an initialised
// node; on failure the node is emptied again (nothing left allocated).
int xtree_xdr(XDR* xdrs, xtree* node);
int xtree_encodeNode_(XDR* xdrs, xtree* node);
// REQUIRES: node initialised.  On failure the node may hold a partial tree
// for the caller to clear.
int xtree_decodeNode_(XDR* xdrs, xtree* node);
// Codes one attribute (word and value).
int xtree_xdrAttr_(XDR* xdrs, xtreeAttr* attr);
// Encoded-size estimates: 16 per node plus its attributes and children.
int xtree_xdrSize(const xtree* node);
int xtree_attrXdrSize_(const xtreeAttr* attr);

// The value-type table's pieces, for direct use.
int xtree_xdrNumeric_(XDR* xdrs, xtreeValue* value);
int xtree_xdrString_(XDR* xdrs, xtreeValue* value);

// One cpu-binding entry: which daemon (1 batch master, 2 batch scheduler,
// 3 roq daemon), which thread of it, and its processor numbers.
struct cpuBindInfo {
    int32_t role;
    int32_t tag;
    int32_t count;
    int32_t* cpus;  // count processor numbers (heap)
};

struct cpuBindInfoList {
    int32_t count;
    cpuBindInfo* entries;  // count entries (heap)
};

// Codes one entry; decode allocates the cpus; free releases them (count 0).
int xdr_cpuBindInfo_(XDR* xdrs, cpuBindInfo* info);
// Codes the list (entries not wrapped); decode allocates the entries
// (nqerrno NQE_NO_MEM when that fails); free releases them (count 0).
int xdr_cpuBindInfoList(XDR* xdrs, cpuBindInfoList* list);
// Frees every entry's cpus, the entries and the heap list record itself.
void freeCpuBindInfoList_(cpuBindInfoList* list);
