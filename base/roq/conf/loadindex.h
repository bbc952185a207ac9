// The load-index table: one entry per load index the daemon measures,
// exchanges and compares, the eleven built-in indices first in a fixed
// order, then the site-defined indices of the shared file.  This layer
// creates and sizes the table, and its readers append and remove site
// entries (name and direction only) as they define resources.  The fields
// that change while the daemon runs record load collection's work (the last
// value sent, the current value, the busy and exchange thresholds of the
// local host), and so does the extra load of a placement, which load
// collection applies to its samples: load collection writes them, through
// the stores of loadindexstore.h.  Every other layer reads the table and the
// extra load through the read-only names below.
//
// Main thread only.
#pragma once

#include <cstdint>

struct clusterNode;

// One load index.  The layout (48 bytes) is the table's element size.
struct liStruct {
    char* name;            // heap text; built-ins upper case ("R15S" ... "MEM")
    uint8_t increasing;    // 1 when a larger value means a busier host
    float scaleA;          // first margin of the requesting-host substitution
    float scaleB;          // second margin of that substitution
    float jobLoad;         // extra load of one placed job
    float jobLoadLimit;    // bound of that extra load when the job names the index
    float valueSent;       // value in the last load vector sent to the master
    float exchThreshold;   // change that makes a slave send its load at once
    float orderThreshold;  // difference below which two hosts count as equal
    float busyThreshold;   // the local host is busy beyond this value
    float currentValue;    // the local host's current value
};

// Positions of the built-in indices.  Position 9 is the swap index: the
// resource table calls it "swp", the load-index table "SMP".
enum loadIndexNo {
    R15S = 0,
    R1M = 1,
    R15M = 2,
    UT = 3,
    PG = 4,
    IO = 5,
    LS = 6,
    IT = 7,
    TMP = 8,
    SWP = 9,
    MEM = 10,
    NBUILTINDEX = 11,
};

extern const liStruct* const& liTable;  // null until initLiStruct has run
// Allocated entries: 16 at creation, numIndx after growth.  Read-only: only
// this file's functions size the table (resizeLiTable for the layers above).
extern const int& liTableSize;
// The local host's pending placement extra load, numIndx floats (null until
// initMiscLiStruct).  Read-only: the load adjustment sets an entry through
// load collection's setExtraLoad.
extern const float* const& extraLoad;
// Position of the predefined index "tlu"; -1 when it is not configured (or
// before the first lookUpTluIndex).
extern int tluIndex;
// Set by the load reader once its first complete sample is in; until then
// the local host has no time of last load update.  Read-only: the load
// reader calls noteFirstLoadSampled.
extern const int& firstLoadSampled;
void noteFirstLoadSampled();

// Creates the table on the first call (16 zeroed entries) and writes the
// built-in entries 0 to 10; a later call rewrites them, keeping busyThreshold
// and currentValue.  Does not change numIndx.  Out of memory: logs and leaves
// no table.
void initLiStruct();

// Grows the table to exactly numIndx entries once the number of indices is
// known, gives the site-defined entries (11 and up) their fixed parameters,
// and allocates extraLoad zeroed.  Out of memory ends the daemon: every later
// reader indexes the table up to numIndx.
void initMiscLiStruct();
// Position of a load index by name, without regard to case, in the local
// cluster's index-name list (the table's own names while that list does not
// exist); "swp" finds the swap index.  -1 when absent.
int findIndexNameNo(const char* name);
// The cluster's index names (indexNames, which findIndexNameNo searches):
// copies of the names of the first n entries ("" for an entry without one),
// a null after the last, replacing the old list.  This layer keeps them:
// the cluster file's reader, and a slave once its table is sized, call
// this.  0, or -1 without memory (errno ENOMEM; the old list kept).
int copyIndexNamesToCluster(clusterNode* cluster, int n);
// The position of "tlu" (tluIndex), looked up at the first call: -1 when
// the predefined resource is not enabled or the cluster does not name it.
int lookUpTluIndex();

// Doubles the table's capacity, keeping the entries and zeroing the new
// ones.  0, or -1 with nqerrno NQE_NO_MEM and errno ENOMEM (table unchanged);
// *newBytes (when given) receives the size asked for.
int liTableGrow(long* newBytes);
// The table at exactly n entries: the names of entries past n are freed
// first, new entries are zeroed.  0, or -1 without memory (errno ENOMEM;
// the table keeps its size, the caller logs).
int resizeLiTable(int n);
// Names the site entries (11 up to n, within the table) after the resource
// table's rows and takes their direction from its order type.  0, or -1
// without memory (the entries before the failing one are done; errno set).
int nameSiteIndices(int n);

// 1 when the entry at pos answers to name: its own name (exactly, or without
// regard to case when anyCase is 1), or "swp" for the swap index at position
// 9 whose entry is named "SMP".  0 otherwise (also for a null name or entry).
int liNameMatches(int pos, const char* name, int anyCase);

// Tests only: frees the table, its names and extraLoad, and forgets tluIndex.
void resetLiTable_();
// Tests only: the rows to set up a case (a name, a threshold) that no owner's
// store sets.
liStruct* liTableForTest_();
// Tests only: the first-sample mark as a case needs it.
void setFirstLoadSampledForTest_(int sampled);
