// The Tcl select evaluator: decides, host by host, whether a host satisfies
// the select section of a resource requirement.  Its input record names the
// load indices and the resources of the shared resource table.
//
// Main thread only.
#pragma once

#include <cstdint>

// The evaluator's input record, built at start-up from the load-index table
// and the shared resource table.  Every array and name is malloc'd; free it
// with freeTclNqInfo.
struct tclNqInfo {
    int numIndx;                 // load indices, built-ins first
    char** indexNames;           // numIndx names in index order
    int numRes;                  // resources of the shared resource table
    char** resName;              // numRes names in resource order
    int32_t* stringResBitMaps;   // numRes/32+1 words: bit i, resource i has string values
    int32_t* numericResBitMaps;  // numRes/32+1 words: bit i, resource i has numeric values
};

// Frees the record and everything it holds (null is ignored).
void freeTclNqInfo(tclNqInfo* info);
// Starts the evaluator on a copy of the record.  0, or -1 (fatal for the
// caller).
int initTcl(const tclNqInfo* info);
