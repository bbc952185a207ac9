// Job resource-usage records as the batch layer exchanges them: memory,
// swap and processor times of a job with its processes and process groups,
// in later versions the job's energy and hardware counters, and an extension
// block with power and counters.  The daemon itself never sends them; the
// library offers the coders to programs that link it.
//
// What is written follows two versions: the header's (the peer's protocol
// version, this system's own when no header is given) and the client XDR
// version, which a program sets to the version of the side it talks to.
// Decoding is bounded: process and process-group counts must fit into the
// bytes left, and an extension of more than five counters is refused.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/header.h"

// One process of a job.
struct pidInfoEnt {
    int32_t pid;
    int32_t ppid;
    int32_t pgid;
    int32_t jobid;
};

struct jRusage {
    int32_t mem;          // memory in use
    int32_t swap;         // swap in use
    uint32_t utime;       // user time, seconds
    uint32_t stime;       // system time, seconds
    int32_t npids;        // entries of pidInfo
    pidInfoEnt* pidInfo;  // heap (malloc); decode allocates
    int32_t npgids;       // entries of pgid
    int32_t* pgid;        // heap (malloc); decode allocates
    int32_t nthreads;     // threads of the job: kept in memory, never on the wire
};

// The intermediate form: one further word (peers of version 13 or more),
// then energy and counters as in jRusage3.
struct jRusage2 : jRusage {
    int32_t further;
    double energy;
    double hwCounters[4];
};

// The newer record: energy (sent as a float) and four hardware counters.
struct jRusage3 : jRusage {
    double energy;
    double hwCounters[4];
};

enum { JRUSAGE_EXT_COUNTERS = 5 };

struct jRusageExtension {
    double power;
    int32_t nHwCounters;  // 5 from this system's encoders; at most 5 decoded
    double hwCounters[JRUSAGE_EXT_COUNTERS];
};

// Bit of the header's reserved1 that says no energy or counters follow a
// jRusage3.
enum { JRUSAGE_HDR_NO_ENERGY = 0x4 };

// ---- Client XDR version ------------------------------------------------------

// -1 (newest) until set.  Energy is written when it is -1 or above 27,
// counters when -1 or above 28, the high halves of times when -1 or above 33.
int getClientXdrVersion_();
// Sets it; returns the previous value.  Any thread; one value per process.
int setClientXdrVersion_(int version);

// ---- Coders --------------------------------------------------------------------

// The two halves of a 32-bit time.  The low half is the time itself; the
// high half is -1 for the time 0xFFFFFFFF, else 0, written only for peers
// of version 34 or more (and when the client XDR version allows) and read
// from them without being stored.
int xdr_rusage_time_low_half(XDR* xdrs, uint32_t* time, ZEBHeader* hdr);
int xdr_rusage_time_high_half(XDR* xdrs, uint32_t* time, ZEBHeader* hdr);

// The base record.  Decode allocates pidInfo and pgid; on failure nothing
// allocated is left and both counts are 0.  Free releases both arrays.
int xdr_jRusage_(XDR* xdrs, jRusage* ru, ZEBHeader* hdr);
int xdr_jRusage2_(XDR* xdrs, jRusage2* ru, ZEBHeader* hdr);
// Energy and counters are absent (decoded as 0) for older peers and when
// the header's reserved1 has JRUSAGE_HDR_NO_ENERGY set; an encoder given
// such a header writes none either.
int xdr_jRusage3(XDR* xdrs, jRusage3* ru, ZEBHeader* hdr);
// Nothing at all for peers below version 30.  Encode sets nHwCounters to 5.
int xdr_jRusageExtension(XDR* xdrs, jRusageExtension* ext, ZEBHeader* hdr);

// ---- Size estimates for send buffers ---------------------------------------------

int jRusageXdrSize_(const jRusage* ru);
int jRusage3XdrSize_(const jRusage3* ru);
int jRusageExtXdrSize_(int flag);  // 72 when flag is non-zero, else 0
int jRusageFlagSize_(int flag);    // 16 when flag is non-zero, else 0

// ---- Two fixed layouts offered to programs ----------------------------------------

// Nineteen consecutive doubles (a process's usage counters).
int xdr_rusageDoubles_(XDR* xdrs, double* values);

struct unnamedRec {
    int32_t first;
    uint16_t halves[4];  // each sent as a whole word; decode keeps the low 16 bits
    int32_t second;
    int32_t words[4];  // sent after a word that is 0 on encode and skipped on decode
};
int xdr_unnamedRec_(XDR* xdrs, unnamedRec* rec);
