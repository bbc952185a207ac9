// The request-name table: one label per request code 0..206 and per
// measured step of the select loop (207..210).  Only the performance
// report reads it.
#pragma once

enum {
    PERF_CODE_POLL = 207,       // the select wait
    PERF_CODE_PERIODIC = 208,   // the periodic work
    PERF_CODE_ACCEPT = 209,     // accepting TCP connections
    PERF_CODE_CLUSTERIO = 210,  // serving the established TCP channels
    PERF_CODES = 211,
};

// The label of a code: the request's name, the loop step's label, or ""
// for a code without a name (also out of range).
const char* reqCodeName(int code);
