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
