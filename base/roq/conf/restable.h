// The resource table and the short resource lists.
//
// allInfo holds every resource the cluster knows: the built-in load indices
// and static resources, the predefined external resources the parameter file
// switches on, the parallel environment's network resources and the site's
// resources of the shared file, together with the host types and models
// (hosttype.h).  shortInfo holds the compact name lists derived from it; the
// position of a name in shortInfo.resName is the bit index of that resource
// in every host's resource bit arrays.
//
// The first numIndx entries of the resource table are the load indices, in
// the order of the load-index table liTable (base/roq/conf/loadindex.h).
//
// Main thread only.  Note: where this header is included, the name
// shortInfo denotes the global record; write the type as "struct shortInfo".
#pragma once

#include "msg/records_shared.h"

// Value types of a resource.
enum { RES_BOOLEAN = 0, RES_NUMERIC = 1, RES_STRING = 2 };
// Order types: increasing means a larger value is more load.
enum { RES_INCR = 0, RES_DECR = 1, RES_NA = 2 };

// Resource flags.
enum : int {
    RESF_BUILTIN = 0x1,
    RESF_DYNAMIC = 0x2,
    RESF_HOSTBASED = 0x4,
    RESF_SHARED = 0x8,
    RESF_EXTERNAL = 0x20,      // defined through an external resource object
    RESF_RELEASE = 0x40,       // released while a job is suspended
    RESF_RESMAP_ADDED = 0x80,  // map entries made at run time or in the cluster file
    RESF_NON_CONSUMABLE = 0x100,
    RESF_SETNPROCS = 0x200,        // setnprocs and setncores
    RESF_STATIC_EROQ = 0x400,      // values from a host's static external program
    RESF_USER_INDEX = 0x800,       // site load index from the Resource section
    RESF_RESMAP_SECTION = 0x8000,  // mapped in the ResourceMap section
};

// The shared configuration: resource table, host types and models, counts.
// This layer's: its readers fill it (infofill.h), and the other layers
// change it only through its named writers (the model counts of
// hosttype.h, the reply-time flag of setResBuiltInFlag).
extern const sharedInfo& allInfo;
// Allocated entries of allInfo.resTable (read-only: this layer sizes the
// table, a slave's copy of the master's through takeMasterResTable).
extern const int& resTableSize;
// The short resource, type and model lists.
extern struct shortInfo shortInfo;

// Built-in resources, ended by a row whose name is empty; the first eleven
// are the built-in load indices r15s to mem in load-index order.
extern const resourceDef builtInResources[];
enum { NUM_BUILTIN_RESOURCES = 23 };

// Predefined external resources (tlu, llu, nprocs, ncores, nthreads,
// setnprocs, setncores): description rows and their switches.
enum { NUM_PREDEFINED_RESOURCES = 7 };
extern const resourceDef predefinedResources[NUM_PREDEFINED_RESOURCES];
struct predefinedResSwitch {
    const char* location;  // map location given to the resource, or null
    int enabled;           // switched on
};
extern predefinedResSwitch predefinedResSwitches[NUM_PREDEFINED_RESOURCES];

// Set when setnprocs or setncores is switched on: shared instances of those
// resources then set a host's processor or core count.
extern int setNprocsEnabled;
// Set when the external load-information programs must run: the
// configuration layer's; written only through setEroqNeeded (its own
// readers, and a slave's copy of the master's configuration).
extern const int& eroqNeeded;
void setEroqNeeded(int needed);

// Allocates the table (capacity 300) with the built-in resources; numIndx 11,
// numUsrIndx 0.  An earlier table is dropped.  No memory ends the daemon.
void initResTable();
// Doubles the table's capacity, keeping its entries.  0 or -1 (logged).
int doubleResTable();
// A slave's copy of the master's table: rows 11 up to numRes from rows
// (numRes - 11 of them; name, value and order type, flags and interval,
// the rest zeroed) and the three counts.  0, or -1 without memory (nothing
// changed; the caller logs).
int takeMasterResTable(const resourceDef* rows, int numRes, int numIndx, int numUsrIndx);
// Prepares an entry for a new definition.
void resetResourceDef(resourceDef* def);
// 0 Boolean, 1 Numeric, 2 String (any case); -1 otherwise or for null.
int valueTypeByName(const char* text);
// The INCREASING, RELEASE and CONSUMABLE columns of a Resource row (null or
// empty when not given), for a row whose value type def already holds:
// they set its order type and its release and non-consumable flags.  True;
// false after logging under reader when they refuse the row.
// *ignoredIncreasing tells whether INCREASING was given to a resource that
// is not numeric, which is logged and ignored.
bool resourceOrderColumns(resourceDef* def, const char* increasing, const char* release,
                          const char* consumable, const char* reader, const char* fname,
                          int lineNum, const char* name, bool* ignoredIncreasing);

// Sets (on) or clears the built-in flag of the table's row (a row out of
// range is left alone): the general-information reply shows two site
// resources as built-in while it is encoded.
void setResBuiltInFlag(int row, bool on);

// Lookups: index or -1.  findResTableNo and findShortInfoResNo compare
// exactly; findLiIndex compares exactly with the load-index names, and
// "swp" also finds the swap index (position 9, named "SMP").
int findResTableNo(const char* name);
int findShortInfoResNo(const char* name);
int findLiIndex(const char* name);
// 1 for an entry that is neither built-in nor dynamic and is Numeric or
// String.
int isStaticValueRes(const resourceDef* def);

// Once, after the shared file: orders the table (load indices first, then
// the other numeric, Boolean and String resources) and builds shortInfo's
// resource list, bit maps and model list.  No memory ends the daemon.
void reCheckRes();
// Appends a numeric resource to shortInfo's list.  No memory ends the daemon.
void addNumericResIntoShortInfo(const char* name);
// Once, after the cluster file and its maps: moves the shared numeric
// resources to the end of the table and out of the load-index range.
void adjIndx();
// Appends the parallel environment's two network resources.
void initallInfo4WQNetwork();
// Appends every switched-on predefined external resource the table lacks.
// 1, or 0 when the table or the load-index table could not grow.
int addBuiltInExtRes();
// 1 when name is exactly that of a switched-on predefined external resource;
// *row (when given) then points at its description row.
int isPredefinedExtRes(const char* name, const resourceDef** row);
// Switches predefined rows on from ZEB_PREDEFINED_RESOURCES (nqParams).
void parsePredefinedResources();
// Splits text in place into at most max blank-separated words (blanks: space
// and tab to carriage return); an empty text gives one empty word.  Returns
// the count, also stored in *count.
int splitWords(char* text, int* count, char** words, int max);
// Sets eroqNeeded when a site load index has map entries made at run time.
void updateEroqNeeded();

// Appends a site load index at entry 11 + numUsrIndx of liTable, growing
// the table when numUsrIndx + 11 reaches its capacity minus 1; numUsrIndx and
// numIndx grow by one.  0, or -1 after logging "%s: %s(%d) failed, %m." with
// caller, "malloc" and the size.
int appendLoadIndex(const char* caller, const char* name, int increasing);

// A deep copy of a short-list record for a remote cluster, without bit maps;
// null for a record with no resources, types or models, or without memory.
// Free it with freeShortInfo.
struct shortInfo* copyShortInfo(const struct shortInfo* source);
void freeShortInfo(struct shortInfo* copy);

// External resource objects do not exist on this platform: the value getter
// logs and returns "-"; the definition fallback turns the entry being defined
// into a String, dynamic, external resource with interval 60.
const char* getExtResourcesVal(const char* resName);
void setExtResourcesDefDefault(resourceDef* def, const char* file, int line);

// Tests only: frees the tables and clears every count, list and switch.
void resetResTable_();
// Tests only: the shared configuration to set a case up in; the test
// restores what it changed.
sharedInfo& allInfoForTest_();
