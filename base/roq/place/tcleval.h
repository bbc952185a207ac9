// The Tcl select evaluator: decides, host by host, whether a host satisfies
// the select section of a resource requirement translated into a Tcl script
// ("expr ...").  One embedded Tcl 8.6 interpreter, made safe (no exec, open,
// socket, source, file and the like), holds every load index, resource and
// built-in host attribute as a math function or a command whose value is
// read from the host being judged.  The plain forms the translation writes
// are answered by a direct evaluator (tclexpr.h) that calls the same
// procedures and gives Tcl's own results; the rest goes to the interpreter.
//
// Main thread only; nothing here is reentrant.
#pragma once

#include <cstdint>

struct hostEvalInfo;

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
    // Where a host record keeps resource i: its bit in the host's resource
    // arrays, -1 for none (resbits.h).  Null: at bit i.
    int numResBits;     // bit positions of the short resource list
    int32_t* resBitNo;  // numRes entries, or null
};

// Frees the record and everything it holds (null is ignored).
void freeTclNqInfo(tclNqInfo* info);
// The evaluators' input record from the load-index count and the shared
// resource table (free with freeTclNqInfo); null after logging without
// memory.
tclNqInfo* getTclNqInfo();
// Starts the evaluator on a copy of the record; a further call replaces
// everything the previous one built.  0, or -1 (fatal for the caller).
int initTcl(const tclNqInfo* info);
// Builds the evaluator's private copy of the record.  0 or -1 (logged).
int copyTclNqInfo(const tclNqInfo* info);
// The evaluator's private copy (null before the first copy); read only.
const tclNqInfo* tclEvalCopy();
// True for a resource name that initTcl could not register (Tcl reads it
// as something else); the translation refuses such names.
bool tclNameSkipped(const char* name);

// A request's select is being translated: the official names of its
// "hname" values are looked up again, once each, for the hosts it judges.
void tclSelectRequestBegins();
// 1 when the host satisfies the script, 0 when not, -1 when the script
// failed.  checkType: with no explicit type test in the script, only hosts
// of the requester's type qualify.  A host of this cluster that is
// unavailable fails a select that read one of its measured values.
int evalSelectTcl(const char* script, hostEvalInfo* host, int checkType);
// The evaluation proper; mode 1 answers -10 instead of 0 for the
// exclusive-resource rule and applies it after the Tcl result.
int evalResReq2_ext(const char* script, hostEvalInfo* host, int checkType, int mode);

// Tests only: delete the interpreter and the copy.
void resetTcl_();
