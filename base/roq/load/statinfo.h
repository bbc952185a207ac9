// The static facts of a host as its daemon reports them: the record that
// load collection fills and sends, embedded in every host record.
#pragma once

#include <cstdint>

enum { STATINFO_TYPE_LEN = 40, STATINFO_ARCH_LEN = 128 };

struct statInfo {
    int16_t lead;                      // leading word
    int32_t maxCpus;                   // maximum processors
    int32_t maxMem;                    // maximum memory (MB)
    int32_t maxSwap;                   // maximum swap space (MB)
    int32_t maxTmp;                    // maximum temporary space (MB)
    int32_t nDisks;                    // number of disks (Host-section ND)
    uint16_t portno;                   // the daemon's port
    float cpuFactor;                   // CPU factor
    char hostType[STATINFO_TYPE_LEN];  // host type name
    char hostArch[STATINFO_ARCH_LEN];  // architecture text
    int32_t procValue;                 // first processor count: 2 at creation
    int32_t pprocs;                    // physical processors
    int32_t cores;                     // cores
    int32_t threads;                   // threads
};
