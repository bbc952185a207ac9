// The static facts of a host as its daemon reports them: the record that
// load collection fills and sends, embedded in every host record.
#pragma once

#include <cstdint>

// Room for the longest names the wire carries (40 and 128) and a terminator.
enum { STATINFO_TYPE_LEN = 41, STATINFO_ARCH_LEN = 129 };

struct statInfo {
    int32_t hostNo;                    // copy of the host's number
    int32_t maxCpus;                   // processors (packages)
    int32_t maxMem;                    // maximum memory (MB or the unit for limits)
    int32_t maxSwap;                   // maximum swap space (MB)
    int32_t maxTmp;                    // maximum temporary space (MB)
    int32_t nDisks;                    // number of disks
    uint16_t port;                     // the daemon's port, network order
    float cpuFactor;                   // CPU factor
    char hostType[STATINFO_TYPE_LEN];  // host type name
    char hostArch[STATINFO_ARCH_LEN];  // architecture text
    int32_t procCount1;                // 2 on every sender (a record's starting value)
    int32_t procCount2;                // cores per processor as detected, before overrides
    int32_t cores_per_proc;            // cores per processor
    int32_t threads_per_core;          // threads per core
};
