// Wire records of the shared configuration: the compact name tables
// (shortInfo), one resource definition (resourceDef) and the whole shared
// configuration (sharedInfo) that the daemon keeps as its resource table and
// sends in reply to ROQ_GET_INFO.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/header.h"

enum {
    NQ_NAME_LEN = 40,     // resource, type and model names (at most 39 characters)
    NQ_MAX_TYPES = 128,   // host types
    NQ_MAX_MODELS = 1026, // host models
    NQ_ARCH_LEN = 128,    // architecture text of a model
    NQ_DESC_LEN = 256,    // resource description
};

struct shortInfo {
    int nRes;
    char** resName;  // nRes names; index = bit of the hosts' resource bit arrays
    int nTypes;
    char* hostTypes[NQ_MAX_TYPES];
    int nModels;
    char* hostModels[NQ_MAX_MODELS];
    float cpuFactors[NQ_MAX_MODELS];
    uint32_t* stringResBitMaps;   // kept by the daemon; not sent
    uint32_t* numericResBitMaps;  // kept by the daemon; not sent
};

struct resourceDef {
    char name[NQ_NAME_LEN];
    char description[NQ_DESC_LEN];
    int valueType;  // 0 Boolean, 1 Numeric, 2 String
    int orderType;  // 0 increasing, 1 decreasing, 2 not applicable
    int flags;      // resource flags (0x1 built-in, 0x2 dynamic, 0x4 host-based, 0x8 shared ...)
    int interval;   // seconds
};

struct sharedInfo {
    int nRes;
    resourceDef* resTable;  // nRes definitions
    int nTypes;
    char hostTypes[NQ_MAX_TYPES][NQ_NAME_LEN];
    int nModels;
    char hostModels[NQ_MAX_MODELS][NQ_NAME_LEN];
    char hostArchs[NQ_MAX_MODELS][NQ_ARCH_LEN];
    int modelRefs[NQ_MAX_MODELS];
    float cpuFactor[NQ_MAX_MODELS];
    int numIndx;
    int numUsrIndx;
};

// The name tables.  Decode puts every name into one process-wide name-table
// buffer, freeing the previous decode's buffer first: copy what you keep
// before the next shortInfo is decoded.  Counts above 128 types or 1026
// models, and names of 40 characters or more, are refused.  The free
// direction releases the buffer when the record points into it.
int xdr_shortInfo(XDR* xdrs, shortInfo* info);

// One resource definition; decode clears name and description first.
int xdr_resourceDef(XDR* xdrs, resourceDef* def);

// The shared configuration.  Decode allocates resTable (released by the free
// direction); architectures and model references are read from version 8
// peers only (older: "" and 1).  Counts above the fixed arrays are refused.
int xdr_sharedInfo(XDR* xdrs, sharedInfo* info, ZEBHeader* hdr);

// Tests only: release the name-table buffer.
void resetSharedRecordsForTest_();
