// The library's own reader of a shared file, for the programs that are not
// the daemon (commands, the batch daemons): nq_readshared reads the file a
// caller names into records that belong to the library.  The section format
// and the line, keyword and value helpers are the daemon's (confsection.h,
// sectionrows.h); the rules differ from the daemon's reader (sharedfile.h):
// one open without retries, no checksum, no warning status, no seeded
// types or models, a repeated cluster dropped here, a missing section
// reported while the record is still returned, and an included file with
// an unclosed section passed over.
//
// The records are process-wide statics emptied and refilled by every call:
// copy what you keep.  One thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "msg/records_shared.h"

struct confKey;

// What a shared file defines.
struct nqSharedConfig {
    sharedInfo* info;  // the library's resource table, types, models, counts
    int32_t numClusters;
    char** clusterNames;  // numClusters names
    char** servers;       // numClusters SERVERS values as written; null for none or "-"
};

// Reads the file at path.  Null (library error 80, 107 or 23) only for a
// null path, a file that cannot be opened or no memory; a missing section
// is logged and the record still returned.
nqSharedConfig* nq_readshared(const char* path);

// Reads the sections of an included file into the same records and sets
// the found flags it is given.  0 in every case.
int nq_readIncludeshared(const char* includer, int lineNum, const char* path, int* hostModelFound,
                         int* resourceFound, int* clusterFound, int* hostTypeFound);

// The library's pieces, apart from the daemon's readers of the same names.
namespace nqlib {

// A new resource table of the built-in resources (room for 1000 rows);
// numIndx the dynamic built-in rows, numUsrIndx 0.  0, or -1 after logging.
int initResTable();
// Appends a type; 0 for the 129th or a duplicate (logged), 1 otherwise.
int addHostType(const char* name, const char* fname, int lineNum);
// Appends a model (architecture null or "" for none); 0 beyond 1026 models
// or for an architecture already used (logged), 1 otherwise.
int addHostModel(const char* name, const char* arch, float cpuFactor, const char* fname,
                 int lineNum);
// Defines or redefines one load index from a NewIndex row (keys NAME,
// INTERVAL, INCREASING, DESCRIPTION).
bool setIndex(confKey* keys, const char* fname, int lineNum);
// Appends the enabled predefined external resources the table lacks.  1.
int nq_addBuiltInExtRes();
// The "#include" step as a callback: reads and checks the path after the
// word and reads the file; false when the path is refused.
bool readIncludeLine(void* unused, int* lineNum, const char* fname, char* rest, int* hostModelFound,
                     int* resourceFound, int* clusterFound, int* hostTypeFound);

// The section readers; true when the section was read to its End line.
bool do_HostTypes(FILE* fp, int* lineNum, const char* fname, int inInclude);
bool do_HostModels(FILE* fp, int* lineNum, const char* fname, int inInclude);
bool do_Resources(FILE* fp, int* lineNum, const char* fname, int inInclude);
bool do_Clusters(FILE* fp, int* lineNum, const char* fname, int inInclude);
bool do_Index(FILE* fp, int* lineNum, const char* fname, int inInclude);

// The row of a resource name in the library's table (exact), or -1.
int resNameIndex(const char* name);
// "Boolean" 0, "Numeric" 1, "String" 2 (any case), "!" 4, else -1.
int valueTypeOf(const char* word);

// The library's record (filled by nq_readshared).
sharedInfo* sharedRecord();

// Tests only: the records freed and emptied.
void resetLibShared_();

}  // namespace nqlib
