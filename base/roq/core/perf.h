// The operators' counters: performance records (how often each request
// code and each measured step of the select loop ran, and how long it took),
// reported and cleared every perfLogInterval seconds; and the i/o counters
// (datagrams received, refused and answered, TCP requests and connections
// per request code), reported and cleared every ninth periodic pass.
//
// Main thread only: one measurement at a time, no locks.
#pragma once

#include <cstdint>

#include "base/roq/core/reqnames.h"
#include "base/roq/serve/reqctx.h"

struct perfRecord {
    int32_t count;       // completed measurements
    uint64_t totalTime;  // microseconds
    uint64_t maxTime;
    uint64_t minTime;
    uint64_t totalFileIO;  // i/o time measured inside the operation, microseconds
    uint64_t maxFileIO;
    uint64_t minFileIO;
    int32_t ioCount;  // i/o brackets inside the operation
};

extern perfRecord perfTable[PERF_CODES];

// The i/o counters (recvCount, rejectCount, replyCount, tcpReqCount and the
// connection counts) are in base/roq/serve/reqctx.h.

// A measurement of one code: perfStart, any number of perfIoStart/perfIoEnd
// brackets, perfEnd with the same code.  All do nothing unless
// perfLogInterval > 0; codes outside 0..210 are ignored.
void perfStart(int code);
void perfIoStart();
void perfIoEnd();
void perfEnd(int code);
// Logs (LOG_WARNING) every record with a count, in code order, and clears
// the table.
void printPerf();
// With LC_PERFM on, logs the i/o counters (LOG_INFO); in every case clears
// them.
void logIOCounters();

// Tests only: clears the performance table, the measurement in progress and
// the i/o counters.
void resetPerf_();
