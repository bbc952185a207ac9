// A host's processor topology as a tree of typed nodes with typed
// attributes (the host, NUMA nodes, sockets, caches, cores, processing
// units).  Daemons send it to one another inside host records, so the wire
// coders of the messaging layer build and walk it through these calls.
//
// Ownership: a node owns its attributes, their string values and its
// children; xtree_free releases a whole subtree.  Main thread only.
#pragma once

#include <cstdarg>
#include <cstdint>

// A growable array of fixed-size elements.  Arrays only grow.
struct xtreeArray {
    int count;                    // elements in use
    int capacity;                 // elements allocated
    int step;                     // elements added at each growth
    int elemSize;                 // bytes per element
    void* data;                   // the elements (C library allocator)
    int (*init)(void* elem);      // run on each new slot; negative aborts the append
    void (*destroy)(void* elem);  // run on each element when the array is emptied; may be null
};

// Attribute value types.
enum xtreeValueType {
    XTREE_VT_UNKNOWN = 0,
    XTREE_VT_INT = 1,
    XTREE_VT_UINT = 2,
    XTREE_VT_FLOAT = 3,
    XTREE_VT_LONG64 = 4,
    XTREE_VT_STRING = 5,
};

// A typed value: the type, then eight bytes read by the type.
struct xtreeValue {
    int type;  // xtreeValueType
    union {
        int32_t i;
        uint32_t u;
        float f;
        int64_t l;
        char* s;  // heap copy owned by the value (type 5)
    } v;
};

// One attribute slot (24 bytes).
struct xtreeAttr {
    int key;
    xtreeValue value;
};
static_assert(sizeof(xtreeAttr) == 24, "attribute slots are 24 bytes");

// Node types.
enum xtreeType {
    XTREE_CLUSTER = 1,
    XTREE_HOST = 2,
    XTREE_NUMA = 3,
    XTREE_SOCKET = 4,
    XTREE_CACHE = 5,
    XTREE_CORE = 6,
    XTREE_PU = 7,
    XTREE_GROUP = 8,
    XTREE_BRIDGE = 9,
    XTREE_PCIDEV = 10,
};

// One node.
struct xtree {
    int type;             // node kind (Host, NUMA, Socket, ...)
    int index;            // number among nodes of its kind
    xtreeArray attrs;     // of xtreeAttr
    xtreeArray children;  // of xtree* (each child owned by the node)
};

// Empties a node: type and index 0, empty attribute array (step 5, 24-byte
// slots) and children array (step 5, node pointers).  REQUIRES: the node
// holds nothing that needs freeing.  Returns 0.
int xtree_init(xtree* node);

// Stores a typed value from the variable argument *ap: types 1 and 2 an int,
// 3 a double stored as a float, 4 an int64_t stored whole, 5 a heap copy of
// the string (a null string stays null; a failed copy leaves null).  Other
// types store the type alone.  A string the slot held before is freed, so
// REQUIRES: the slot was initialised (type 0) or set before.  Returns 0.
int xtree_setValue(xtreeValue* slot, int type, va_list* ap);
// The same with the value as a direct argument.
int xtree_setValueArgs(xtreeValue* slot, int type, ...);

// Appends one slot: grows the array by its step when full (-12, nothing
// changed, when memory runs out), runs the init callback on the new slot (a
// negative result is returned and the slot is not counted), counts it and
// stores its address in *slot.  0 on success.
int xtree_arrayAppend(xtreeArray* array, void** slot);

// Appends a new, initialised child node and stores it in *child.  0 or -12.
int xtree_addChild(xtree* node, xtree** child);

// Frees every child (recursively) and every attribute value, releases both
// arrays; counts and capacities become 0.  A null node does nothing.  0.
int xtree_clear(xtree* node);

// xtree_clear, then frees the node itself.  Null does nothing.
void xtree_free(xtree* node);

// A deep copy (type, index, attributes with string copies, children); null
// for a null node or when memory runs out (nothing is left allocated).
xtree* xtree_dup(const xtree* node);

// The descendants of node whose type is type; a matching node counts once
// and its own subtree is not searched.  0 for a null node.
int xtree_countType(const xtree* node, int type);

// Attribute keys.
enum xtreeAttrKey {
    XTREE_ATTR_NAME = 1,
    XTREE_ATTR_FLAGS = 2,
    XTREE_ATTR_CACHE_SIZE = 3,   // int, bytes
    XTREE_ATTR_MEMORY = 4,       // float, MB or the unit for limits
    XTREE_ATTR_USED_MEMORY = 5,  // float
    XTREE_ATTR_LEVEL = 6,        // int, cache level
    XTREE_ATTR_BIND_ENABLE = 7,  // int
    XTREE_ATTR_IN_USE = 8,       // int, 1 marks a PU in use
    XTREE_ATTR_TOPO_KIND = 10,   // int on the Host: 2, or 1 when a socket has no number
    XTREE_ATTR_BUS_ID = 11,      // string, PCI device bus id
    XTREE_ATTR_AVAIL_GPUS = 12,  // int
    XTREE_ATTR_DEVICE_NO = 13,   // int, bridge or device number
};

// The name of a node type ("Host", "NUMA", ...; "UNKNOWN" for others).
const char* xtree_typeName(int type);

// Sets the attribute with that key to a typed value passed as for
// xtree_setValue (an int, a double for floats, an int64_t, a string),
// replacing the value and type of an existing one in place, or appending
// one.  0, or -12 when memory runs out.
int xtree_setAttr(xtree* node, int key, int type, ...);
// The attribute with that key, or null.
xtreeAttr* xtree_findAttr(const xtree* node, int key);
// The i-th child, or null when i is out of range.
xtree* xtree_child(const xtree* node, int i);

// A copy of node keeping only its NUMA, Socket, core and PU descendants;
// the descendants of a dropped node attach to the nearest kept ancestor.
// Null for a null node or when memory runs out.
xtree* xtree_dupFiltered(const xtree* node);

// 0 when the trees have the same shape (types, indices, child counts) and
// their Host and NUMA memories agree within 1e-5 of the second tree's; else
// 1.  Two null trees are equal.
int xtree_compare(const xtree* a, const xtree* b);

// How xtree_print shows a tree.
struct xtreePrintOpts {
    int flags;             // 1: host name on the Host line; 4: used memory, numbers, in-use marks
    int indent;            // blanks before the top line
    int unit;              // unit for limits (0 or less: memory in MB)
    const char* hostName;  // may be null
};
enum { XTREE_PRINT_HOSTNAME = 1, XTREE_PRINT_DETAIL = 4 };
// Prints the tree on standard output, one line per Host, NUMA, Socket and
// core, the PUs listed on their parent's line, four blanks more per level
// (caches add none).
void xtree_print(const xtree* node, int depth, const xtreePrintOpts* opts);

// Logs the tree at LOG_DEBUG2, one line per node, the level growing by one
// per depth.
void dumpHostTopology(const xtree* node, int level);

// Allocates and initialises a node into *slot (a node pointer slot); the
// children array's init callback.  0 or -12.
int xtree_alloc(void* slot);
// Clears and frees the child in *slot and nulls the slot; the children
// array's destroy callback.
void xtree_childFree(void* slot);
// The attribute array's callbacks: clear a new slot (type 0); release a
// string value.
int xtree_attrInit(void* attr);
void xtree_attrFree(void* attr);
