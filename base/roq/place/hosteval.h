// The view of one host that the select evaluators read: built by candidate
// collection for every host it tests and by fillHostEvalInfo for the local
// host.  The view points into the host record; it owns nothing.
#pragma once

#include <cstdint>

#include "base/roq/load/loadvector.h"

struct officialNamesRequest;

struct hostEvalInfo {
    char* hostName;
    int ncpus;  // processors for scheduling
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    int16_t serverMark;  // inactivity count; -1 for a host that is not a server
    uint32_t* status;    // status words; may be null
    float* loadIndex;    // effective values, one per load index
    int rexpri;
    char* hostType;  // "unknown" when none
    char* hostModel;
    char* fromHostType;  // of the requesting host
    char* fromHostModel;
    float cpuFactor;           // 1.0 without a model
    int exclCheckOff;          // 1 turns the exclusive-resource rule off
    uint32_t* resBitMaps;      // resources the host has; may be null
    uint32_t* exclResBitMaps;  // exclusive resources; may be null
    int numResPairs;
    resourcePair* resPairs;  // {resource name, value text} of its instances
    int strictValues;        // bit 0: a missing value is false or an error
    int typeReferenced;      // written by the evaluators
    int nprocs;
    int ncores;
    int nthreads;
    int contextSlot;  // -1
    int maxSlots;
    int usedSlots;
    int reserved;
    // The request the select is judged for (officialnames.h): the host
    // names it compares hname with are asked for its sender, and it learns
    // when one is out.  Null: none.
    officialNamesRequest* names;
};
