// A filtered view of event records for callers of the module: records are
// offered one by one (read with the decoders of wmc/eventrec.h), the
// iterator keeps copies of those that may belong to the requests of
// interest, and a walk hands out only those that pass the filter.  The
// module itself makes no iterators.
//
// Thread-safety: none; an iterator and its filter belong to one caller.
#pragma once

#include <cstdint>

#include "util/hashtab.h"
#include "util/lists.h"

struct eventRec;

// End-state bits of eventFilter.statusMask.
enum { WMC_EVF_DONE = 1, WMC_EVF_FAILED = 2, WMC_EVF_DELETED = 4, WMC_EVF_CLEANED = 8 };

// Filled by the caller, extended while records are loaded.  The three sets
// are string-keyed tables made with h_initTab (null: empty); the caller
// owns the filter and frees the sets with wmc_event_filter_clear.
struct eventFilter {
    hTab* reqIds;         // requests to include; grows while loading
    hTab* workIds;        // work whose requests are included
    uint32_t statusMask;  // end states that exclude a request
    int64_t timeFrom;     // creation window, used when timeFrom is not 0
    int64_t timeTo;
    hTab* excludedReqIds;                       // requests excluded while loading
    int (*workInfoHook)(const char* workinfo);  // decides on PROVREQ_SETWORKINFO
};

struct eventIter {
    char* name;
    listHead* records;  // "wmc_event_container": owned copies
    listIterator* cursor;
    eventFilter* filter;  // the caller's, or null
};

// Null for an empty or null name, or out of memory.
eventIter* wmc_event_iter_init(const char* name, eventFilter* filter);
// Offers one record (copied when kept); 0 or -1.
int wmc_event_iter_load(eventIter* iter, const eventRec* rec);
// The next stored record that passes the filter (owned by the iterator), or
// null at the end.
const eventRec* wmc_event_iter_next(eventIter* iter);
void wmc_event_iter_rewind(eventIter* iter);
// Frees the iterator and its records, not the filter.
void wmc_event_iter_fini(eventIter* iter);
void wmc_event_filter_clear(eventFilter* filter);
