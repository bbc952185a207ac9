// The configuration dump: which parameter values a running daemon uses.
// The daemon gathers every row of its parameter tables that holds a value
// (collect_conf_params) and sends it in reply to the display request; the
// client side turns the received dump into a table keyed by name, drops
// what it does not want to show and prints it, sorted or not.
#pragma once

#include "util/hashtab.h"
#include "util/params.h"

// Presence bits of an entry, as the record's coding sets them.
enum { CONF_PARAM_HAS_VALUE = 0x1, CONF_PARAM_HAS_THIRD = 0x2 };

struct confParamsEnt {
    int flags;    // CONF_PARAM_*; 0 in a freshly collected dump
    char* name;   // parameter name
    char* value;  // its value
    char* third;  // a third text, or null; not read by the collection
};

// A collected dump points into the parameter tables: it is valid while they
// are unchanged, and its owner frees only the entry array and the time stamp
// (free()), never with freeConfParams_.  A decoded dump owns its texts.
struct confParamsDump {
    int count;               // entries
    char* timeStamp;         // ctime text of the collection, with its newline (heap)
    confParamsEnt* entries;  // count entries (heap)
};

// Fills the dump from the caller's table, then nqParams, in row order, with
// every row whose value is not null.  The last two arguments are ignored.
// 0, or -1 with nqerrno NQE_BAD_ARGS (null argument) or NQE_NO_MEM.
int collect_conf_params(confParamsDump* dump, configParam* table, void* unused1, void* unused2);

// Initialises the table (277 buckets asked) and adds every entry that has
// both a name and a value; a name met again keeps its first entry.
// -1 with nqerrno NQE_BAD_ARGS when an argument is null.  The values are
// the dump's entries: free the table with h_freeTab_(table, H_KEEP_VALUES).
int hashConfParams_(confParamsDump* dump, hTab* table);
// Removes the listed names (null-terminated list) from the table, unless
// flag is set and the table holds NQX_ENABLE_ZEB with a value of "N" (any
// case).  0; -1 with NQE_BAD_ARGS for a null list or table.
int removeConfParams_(const char* const* names, hTab* table, int flag);
// Prints "\t%s = %s\n" on standard output for each listed name found, or
// every entry in table order when names is null.  -1 with NQE_BAD_ARGS for
// a null table.
int printConfParams_(hTab* table, const char* const* names);
// The table's entries sorted by name (byte-wise), in a C array grown in
// steps of 100 slots; *count gets their number.  The caller frees the
// array with free().  Null with NQE_BAD_ARGS (null table) or NQE_NO_MEMORY.
confParamsEnt** sortConfParams_(hTab* table, int* count);
void printConfParamArray_(confParamsEnt** array, int count);
// Frees every entry's texts, the time stamp and the entry array of a
// decoded dump; count becomes 0.
void freeConfParams_(confParamsDump* dump);
