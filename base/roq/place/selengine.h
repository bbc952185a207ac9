// The typed select engine: a strict select text is compiled into a graph of
// typed nodes (selgraph.cc, selgrammar.cc) and evaluated host by host in an
// evaluation context that caches every computed node's value by slot
// (selcontext.cc).  Names reach the graph only through symbols
// (newparser.cc), whose callbacks read the host view.
//
// Main thread only; nothing here is reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/roq/place/resbits.h"

struct hostEvalInfo;
struct evalContext;
struct exprNode;
struct parserState;

// Value types of a node.
enum {
    VT_UNKNOWN = 0,
    VT_NUMERIC = 1,
    VT_BOOLEAN = 2,
    VT_STRING = 3,
    VT_FUNCTION = 4,
    VT_RESERVED = 5,
    VT_ARGS = 6,
    VT_VARS = 7,
    VT_COUNT = 8
};

// Operators of a node.
enum {
    OP_NONE = 0,
    OP_CONST = 1,
    OP_COMMA = 2,
    OP_ADD = 3,
    OP_SUB = 4,
    OP_MUL = 5,
    OP_DIV = 6,
    OP_NEG = 7,
    OP_NOT = 8,
    OP_EQ = 9,
    OP_NE = 10,
    OP_LE = 11,
    OP_LT = 12,
    OP_GE = 13,
    OP_GT = 14,
    OP_AND = 15,
    OP_OR = 16,
    OP_CALL = 17,
    OP_VAL = 18,
    OP_ARGS = 19,
    OP_CAST = 20,
    OP_COUNT = 21
};

// Node flags.
enum { NF_MARK = 0x1, NF_VOLATILE = 0x4 };

// Error kinds and codes of the parser state and the contexts.
enum {
    EK_SYSLIB = 1,
    EK_LEXER = 2,
    EK_SYNTAX = 3,
    EK_TYPE = 4,
    EK_RUNTIME = 5,
};
enum {
    EC_UNKNOWN_NAME = 1,
    EC_BAD_TOKEN =
        2,  // also: nesting deeper than SEL_MAX_DEPTH, a graph deeper than SEL_MAX_GRAPH_DEPTH
    EC_EXPECTED = 8,
    EC_DEFINED_ARGS = 14,
    EC_CAST = 7,
    EC_OPERAND_TYPE = 9,
    EC_NO_STRCMP = 10,
    EC_NO_XOR = 12,
    EC_XOR_KIND = 13,
    EC_NO_SLOT = 15,
    EC_OVERFLOW = 16,
    EC_NAN = 17,
    EC_NO_VALUE = 18,
    EC_NOT_RESOURCE = 19,
};

// Nesting (parentheses, argument lists) stops here; the refusal is kind 3
// code 2, quoting the token where it happened.  A chain of operators at one
// level (a || b || c ...) is not nesting: it is only held to the graph's
// depth bound, which keeps every walk of a graph (evaluation, marking,
// folding, rendering) within the stack and lies above anything a
// requirement of 512 bytes can build.  Its refusal is the same.
enum { SEL_MAX_DEPTH = 256, SEL_MAX_GRAPH_DEPTH = 2048 };

// The slot limits; they are also the spans of the context caches.
enum { SLOT_LIMIT_NUM = 0x1000000, SLOT_LIMIT_BOOL = 0x20000000, SLOT_LIMIT_STR = 0x1000000 };

enum { NODE_BUCKETS = 5107, GC_BOOL_SLOTS = 8128, GC_RELEASED_ROOTS = 510 };

typedef int (*selectCallback)(evalContext* ctx, int count, exprNode** items);

struct parseError {
    int kind = 0;
    int code = 0;
    std::string text;  // unknown name (3/1), name in defined() (5/19)
    int a = 0, b = 0, c = 0, d = 0;
};

union nodeValue {
    float num;          // numeric constant
    int32_t boolean;    // Boolean constant
    char* text;         // string, reserved and vars constants (owned)
    const char* fname;  // function constant: the callback's name
    int32_t slot;       // computed nodes
    int32_t count;      // args nodes: the number of items
};

union nodeExtra {
    int32_t symNo;      // vars constant: the symbol's sequence number, -1 unknown
    selectCallback fn;  // function constant
};

struct exprNode {
    int32_t op;
    uint32_t flags;
    exprNode* next;  // the bucket's chain; the pool's free list
    int32_t type;
    nodeValue value;
    nodeExtra extra;
    int32_t serial;
    exprNode* left;
    exprNode* right;
    int32_t depth;  // 1 for a leaf
};

struct lexState {
    std::string text;
    size_t pos = 0;   // start of the current token in text
    int length = 0;   // of the current token
    int subCode = 0;  // why the last token was incorrect
    int (*scanner)(lexState*) = nullptr;
};

struct parserSymbol {
    int kind;            // VT_NUMERIC, VT_BOOLEAN, VT_STRING, VT_RESERVED
    const char* cbName;  // static
    selectCallback cb;
    int seq;
    int valueIndex;
    int current;  // registered by the latest registration
};

struct selectRoot {
    exprNode* node;
    parserState* state;
    selectRoot* next;
};

struct parserState {
    lexState* lexer = nullptr;
    std::vector<exprNode*> buckets;
    selectRoot* roots = nullptr;
    parserSymbol* (*lookup)(const char*) = nullptr;
    int token = 0;
    int nextBool = 1, nextNum = 1, nextStr = 1;
    int hashing = 0;
    parseError error;
    int nextSerial = 1;
    int released = 0;
    int live = 0;
    int nesting = 0;  // parentheses open in the current parse
    // The node pool: blocks never move; freed nodes go to the free list.
    std::vector<std::unique_ptr<exprNode[]>> blocks;
    exprNode* freeList = nullptr;
};

// ---- the graph ------------------------------------------------------------
parserState* makeParser();
void freeParserState(parserState* state);
int setNodeHashing(parserState* state, int on);
exprNode* makeConstNode(parserState* state, int type, nodeValue value, nodeExtra extra);
exprNode* makeOpNode(parserState* state, int type, int op, exprNode* left, exprNode* right);
exprNode* castToBoolean(parserState* state, exprNode* node);
exprNode* makeXorCall(parserState* state, exprNode* left, exprNode* right);
int nextSlot(parserState* state, int type);
void foldConstants(parserState* state, exprNode* node);
selectRoot* newSelectRoot(parserState* state, exprNode* node);
int releaseSelectRoot(selectRoot* root);
int collectParserNodes(parserState* state);
int renumberParserNodes(parserState* state);
parseError* parserError(parserState* state);
const char* nodeCallbackName(const exprNode* node);
exprNode* findNode(parserState* state, int bucket, int type, int op, const exprNode* left,
                   const exprNode* right);
// The name of an unknown-name call, or null for any other node.
const char* unknownCallName(const exprNode* node);
// Counts the nodes the state holds (tests).
int countParserNodes(const parserState* state);

// The process's parser state (null before initNewParser).
parserState*& parserStateOf_();

// Error records.
void setSysError(parseError* e, int err);
void setCodeError(parseError* e, int kind, int code, int a = 0, int b = 0, int c = 0, int d = 0);
void setTextError(parseError* e, int kind, int code, const char* text);

// Display names for error texts (empty outside their tables).
const char* tokenDisplayName(int token);
const char* opDisplayName(int op);
const char* typeDisplayName(int type);

// ---- the grammar ----------------------------------------------------------
enum {
    TK_BAD = 0,
    TK_END = 1,
    TK_COMMA = 2,
    TK_OR = 3,
    TK_AND = 4,
    TK_GE = 5,
    TK_GT = 6,
    TK_LE = 7,
    TK_LT = 8,
    TK_EQ = 9,
    TK_NE = 10,
    TK_PLUS = 11,
    TK_MINUS = 12,
    TK_NOT = 13,
    TK_TIMES = 14,
    TK_DIVIDE = 15,
    TK_NUMBER = 16,
    TK_STRING = 17,
    TK_NAME = 18,
    TK_LPAREN = 19,
    TK_RPAREN = 20,
    TK_END_OR_OP = 21,
    TK_OPERAND = 22,
    TK_COUNT = 23
};
int scanToken(lexState* lex);
selectRoot* parseNQXSelect(const char* text);

// ---- contexts ---------------------------------------------------------------
struct evalBinding {
    hostEvalInfo* host = nullptr;
    int nonDefault = 0;
    int dynamicRead = 0;
    int remote = 0;
};

// A slot-indexed value cache: pages are made on first use and kept; a
// clear moves the generation on, so clearing costs nothing per slot.
template <typename V>
class slotCache {
  public:
    enum { PAGE_BITS = 10, PAGE = 1 << PAGE_BITS };
    bool valid(int slot) const {
        const size_t p = static_cast<size_t>(slot) >> PAGE_BITS;
        return p < pages_.size() && pages_[p] && pages_[p]->stamp[slot & (PAGE - 1)] == gen_;
    }
    // The stored value, or null when the slot holds none.
    const V* get(int slot) const {
        return valid(slot) ? &pages_[static_cast<size_t>(slot) >> PAGE_BITS]->val[slot & (PAGE - 1)]
                           : nullptr;
    }
    // Marks the slot valid and gives its storage; null when memory fails.
    V* put(int slot);
    void clear();
    void release() { pages_.clear(); }

  private:
    struct Page {
        uint32_t stamp[PAGE] = {};
        V val[PAGE] = {};
    };
    std::vector<std::unique_ptr<Page>> pages_;
    uint32_t gen_ = 1;
};

template <typename V>
V* slotCache<V>::put(int slot) {
    if (slot < 0)
        return nullptr;
    const size_t p = static_cast<size_t>(slot) >> PAGE_BITS;
    try {
        if (p >= pages_.size())
            pages_.resize(p + 1);
        if (!pages_[p])
            pages_[p].reset(new Page());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    Page& page = *pages_[p];
    page.stamp[slot & (PAGE - 1)] = gen_;
    return &page.val[slot & (PAGE - 1)];
}

template <typename V>
void slotCache<V>::clear() {
    if (++gen_ != 0)
        return;
    for (auto& page : pages_)
        if (page)
            for (uint32_t& st : page->stamp)
                st = 0;
    gen_ = 1;
}

// A cached text; its storage is kept from binding to binding.
struct strValue {
    std::string text;
    bool none = false;  // the value is "no text"
};

struct evalContext {
    int shortCircuit = 1;
    evalBinding* binding = nullptr;
    slotCache<int32_t> boolCache;
    slotCache<float> numCache;
    slotCache<strValue> strCache;
    parseError error;
    // The values of plain name reads (mem, r1m, ...) for the bound host, by
    // symbol: every read of one name in a select gives the same value, and
    // its effects on the binding's flags are already there.
    slotCache<float> nameCache;
};

evalContext* newEvalContext();
void bindEvalContext(evalContext* ctx, evalBinding* binding);
void freeEvalContext(evalContext* ctx);
void clearEvalCaches(evalContext* ctx);
int setNumValue(evalContext* ctx, int slot, float v);
int setBoolValue(evalContext* ctx, int slot, int v);
int setStrValue(evalContext* ctx, int slot, const char* text);
int evalNode(evalContext* ctx, exprNode* node);
int getBoolValue(evalContext* ctx, exprNode* node, int* out);
int getNumValue(evalContext* ctx, exprNode* node, float* out);
// The text stays valid until the context is bound again; *out may be null.
int getStrValue(evalContext* ctx, exprNode* node, const char** out);

// ---- symbols ------------------------------------------------------------------
enum { SYM_REGISTRY_SIZE = 8192, CONTEXT_SLOTS = 50240 };
parserSymbol* lookupParserSymbol(const char* name);
int addSym(const char* name, int kind, const char* cbName, selectCallback cb, int valueIndex);
int markSelectResources(uint32_t* bitmap, const exprNode* node);
int selectNameIsResource(const char* name);
int engineResourceCount();
// How a host's resource bits stand to the engine's resources (resbits.h).
const resBitTable& engineResBits();
// The per-slot context table.
evalContext*& slotContext(int slot);

int numValue(evalContext* ctx, int count, exprNode** items);
// What numValue gives for value index k on the bound host, with its effect
// on the binding, without a slot: 0 with the value in *out, or -1 (the
// context's error set where numValue sets one).
int numValueAt(evalContext* ctx, int k, float* out);
// The value index of a plain numeric name read (nameRead), or -1; it stays
// the same until the names are registered again.
int nameValueIndex(const exprNode* n);
int boolValue(evalContext* ctx, int count, exprNode** items);
int stringValue(evalContext* ctx, int count, exprNode** items);
int stringCompare(evalContext* ctx, int count, exprNode** items);
// A chain of "||" whose every operand compares hname with a name by "=",
// or of "&&" whose every operand compares it by "!=": 1 with *value whether
// the host's name is one of their official names (for "||") or none of
// them (for "&&"), the operands' effects on the binding made; 0 for any
// other chain, -1 on failure.  The names are looked up once per request.
int hostNameChain(evalContext* ctx, const exprNode* top, int* value);
// Whether hostNameChain may answer the chain: every operand compares hname
// with a name, by "=" in a chain of "||" or by "!=" in a chain of "&&".
bool hostNameChainShape(const exprNode* top);
// A comparison of one of the host's strings (type, model, status, hname, a
// string resource) with a constant text, or of type or model with "local",
// as stringCompare makes it.
struct hostStringCompare {
    int index = 0;  // the host string's value index
    bool hostLeft = true;
    int op = 0;  // "=", "!=", ">=", ">", "<=", "<"
    const char* text = nullptr;
    bool local = false;  // the text is the requester's type or model ("local")
    // For hname: the text's official name, as of request serial.
    std::string official;
    uint32_t serial = 0;
};
// Whether the call n is such a comparison (then described in *out).
bool hostStringCompareShape(const exprNode* n, hostStringCompare* out);
// The comparison's value for the bound host, as stringCompare gives it, its
// effects on the binding made; the official name looked up once a request.
int hostStringCompareValue(evalContext* ctx, hostStringCompare* c);
// Moves on with every registration of the names (initNewParser).
uint32_t selectNamesSerial();
// True the first time in a request (selectRequestBegins) only: a name that
// defined() does not know fails the select on every host, and is said once.
bool firstUnknownDefinedOfRequest();
int doXor(evalContext* ctx, int count, exprNode** items);
int defined(evalContext* ctx, int count, exprNode** items);
// The resource number of a Boolean resource's name node, or -1; it stays
// the same until the names are registered again.
int boolResourceIndex(const exprNode* name);
// What boolValue gives for Boolean resource i (-1 for none), without
// keeping it in a slot: 0 or another number in *out, or -1 with the
// context's error.
int boolResourceAt(evalContext* ctx, int i, int* out);
// The resource number defined() finds for a name, or -1; it stays the same
// until the names are registered again.
int definedNameIndex(const char* name);
// What defined(name) gives for resource i (-1: none, an error naming
// name) on the bound host, which there is, without keeping it in a slot.
int definedResourceAt(evalContext* ctx, int i, const char* name, int* out);
int defined2(evalContext* ctx, int count, exprNode** items);

// A numeric comparison (OP_EQ ... OP_GT), as the select language has it:
// equal within a tolerance.
bool compareSelectNumbers(int op, float a, float b);

// The symbol of a plain numeric name read (mem, ut, ...), or -1.
int nameRead(const exprNode* n);

// ---- the flat form (selflat.cc) ---------------------------------------------------
struct flatStep {
    int32_t code = 0;
    int32_t arg = 0;  // a name's number, an operator, a jump's target
    int32_t op = 0;
    float num = 0.0f;
    exprNode* node = nullptr;  // read from the graph
};

struct flatProgram {
    bool ready = false;
    std::vector<flatStep> steps;
    std::vector<exprNode*> names;  // the plain name reads, each once
    std::vector<int> nameIndex;    // each one's value index, read straight from the host
    std::vector<hostStringCompare> strings;
    uint32_t namesSerial = 0;  // the registration of the names it was built on
    int depth = 0;             // of the value stack
    // Per run: each name's value for the host, valid where its stamp is
    // the run's number.
    std::vector<float> values;
    std::vector<uint32_t> stamps;
    std::vector<float> stack;
    uint32_t run = 0;
    // A row of Boolean resource reads and the logic between them alone is
    // decided by the resource state of a host without value texts: its
    // value (bit 0) and whether it set the default-type flag (bit 1), by
    // that state.
    bool resourcesOnly = false;
    std::unordered_map<std::string, int> byState;
    std::string stateKey;
};

// 0 with the root's row in *out, -1 when the graph is to be walked instead.
int buildFlatProgram(exprNode* root, flatProgram* out);
// The root's Boolean for the context's host, as getBoolValue gives it.
int runFlatProgram(evalContext* ctx, flatProgram* p, int* out);

// ---- evaluation -----------------------------------------------------------------
struct evalInstance {
    selectRoot* root = nullptr;
    std::vector<uint32_t> bitmap;
    // Built at the first evaluation; not ready when the graph is walked.
    flatProgram flat;
    bool flatTried = false;
};
int createEvalInstance(const char* text, evalInstance** out, char* buf, int len);
void freeEvalInstance(evalInstance* inst);
bool checkExclusiveRes(const evalInstance* inst, const hostEvalInfo* host);
int execResReqOnce(selectRoot* root, hostEvalInfo* host, int checkType);
int execResReqEx(selectRoot* root, hostEvalInfo* host, int checkType, int tag);
int execResReqEx(selectRoot* root, hostEvalInfo* host, int checkType);
void logEvalError(evalContext* ctx, const char* fname);
int evalInstanceForHost(evalInstance* inst, hostEvalInfo* host, int checkType);
int evalInstanceInSlot(evalInstance* inst, hostEvalInfo* host, int checkType, std::string* text,
                       int tag);
int refreshInstanceBitmap(evalInstance* inst);
// The shared context (tests: to see its error and binding).
evalContext* sharedEvalContext_();

// The binding of a per-slot context.
evalBinding*& slotBinding_(int slot);
// Forgets the kept compiled select.
void dropCachedSelect_();
