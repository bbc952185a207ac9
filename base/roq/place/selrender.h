// Writing a compiled select graph back as strict select text while trimming
// it: only conditions on names of the trimming set (addResReqTrimCriterion)
// survive, lower bounds on memory-like values stay, other resources become
// a defined2() test, and the rest is dropped.  With the trimming mode on
// (setResReqHint non-zero) everything outside the set goes.
//
// The text is appended to the caller's string; a part that cannot be
// written leaves nothing behind.  Main thread only.
#pragma once

#include <string>

struct exprNode;
struct evalInstance;

// What a writer did with its part of the graph.
enum {
    SELR_WRITTEN = 1,
    SELR_DROPPED = 2,   // the condition no longer restricts: removed
    SELR_NOTHING = 4,   // nothing that can be written
    SELR_MEMORY = 8,    // with SELR_WRITTEN: a memory-like value
    SELR_DEFINED2 = 16  // written as a defined2() test instead of the value
};

// 0, or -1 when the node or the output is missing.
int renderSelectGraph(const exprNode* node, std::string* out);
// The instance's graph; 0, or -1 when the instance or the output is missing.
int renderEvalInstance(const evalInstance* inst, std::string* out);
