// Building blocks of composite requirements: a compound requirement
// "n*{...} + m*{...}" whose terms carry slot counts, and alternative terms
// "{...}@delay".  A composite requirement is an nqResVal holding either one
// resVal or a tree of rtreeNode records with a resVal at each leaf.
//
// Requests reach none of this: they are parsed by parseResReq into a single
// resVal.  Also here: the walks over the parts of a requirement and the
// tests built on them, the trimming criteria and mode the select trimmers
// read, a name registry, and small text tests.
//
// Main thread only: the inner-text buffer, the trimming set, the registry
// and the trimming mode are process-wide.
#pragma once

#include "util/tree.h"

struct resVal;
struct sharedInfo;
struct sListNode;

enum { NQRV_SIMPLE = 0x1 };

struct nqResVal {
    int kind;       // NQRV_SIMPLE: content is a resVal, else the root rtreeNode
    void* content;  // owned
};

// Node types.
enum { RTREE_OR = 0, RTREE_PLUS = 1, RTREE_RSRC = 2, RTREE_SIMPLE = 3 };

struct rtreeNode {
    treeNode links;   // first, so the general tree walks it
    int type;         // RTREE_*
    resVal* content;  // owned; none for inner nodes
};

struct resValIter {
    nqResVal* req;
    sListNode* sibling;  // cursor over a simple requirement's sibling usage
    treeIterator* tree;  // over a tree's nodes
    resVal* first;       // a simple requirement's own record, until returned
};

nqResVal* newNqResVal();
void freeNqResVal(nqResVal** req);
rtreeNode* rtree_newnode(int type, resVal* content);
void freeRtreeNode(rtreeNode* node);
const char* rtreeTypeName(int type);

resValIter* resValIterCreate(nqResVal* req);
resVal* resValIterNext(resValIter* iter);
void resValIterFree(resValIter* iter);

int usageThresholdMet(const resVal* rv, const sharedInfo* info);
int anyPartMeetsThreshold(nqResVal* req, const sharedInfo* info);
int hasAffinity(const resVal* rv);
int allPartsHaveAffinity(nqResVal* req);

// One term "n*{section text}": 0, -1 or -5 with a last-error text.  *inner
// points into a module buffer valid until the next call; *rest into text.
int parseCompoundTerm(const char* text, int* slots, char** inner, const char** rest);
// One term "{...}" with an optional "@delay".
int parseAlternativeTerm(const char* text, int* slots, int* delay, char** inner, const char** rest);

int addResReqTrimCriterion(const char* name);
int isTrimCriterion(const char* name);
void freeTrimCriteria();

int registerName(const char* name);

int getResReqHint();
void setResReqHint(int value);

// 1 when a select names only numeric resources, 0 when it names a Boolean
// or string one (or compares strings), -1 when it names anything else.
int selectIsNumericOnly(const char* text, const sharedInfo* info, int strict);
int tclSelectIsNumericOnly(const char* text, const sharedInfo* info);
// 1 when "!" occurs nowhere or only as the first character.
int bangOnlyFirst(const char* text, int* present);
// The next key token as a float: 0, or -1 when it is none.
int readFloatToken(char** cursor, float* value);
void trimInPlace(char** cursor);
// 0 when name, at position inside text, starts a section, else -1.
int isSectionStart(const char* text, const char* position, const char* name);

// Tests only: empty the module's process-wide state.
void resetCompositeReq_();
