// The shared-resource values that hosts report, applied to the instances
// they belong to.  The load update (base/roq/load/loadvector.h) and the
// static values of the external load programs (resjoin.cc) both carry them
// as this record: its shape lives here, with the resource tables it feeds.
//
// Main thread only.
#pragma once

#include <cstdint>

struct hostNode;

// One reported (resource name, value) pair.
struct resourcePair {
    char* name;
    char* value;
};

// The decoded body of a load update.
struct loadvector {
    int hostNo;
    uint32_t* status;  // status words
    uint32_t seqNo;
    int checkSum;
    int flags;
    int numIndx;
    int numUsrIndx;
    float* loadIndex;  // numIndx values
    int numResPairs;   // entries in pairs
    resourcePair* pairs;
};

// Stores each reported value in the instance of its resource that holds the
// host, as the instance's current value, and makes the host the instance's
// reporter; among hosts of one instance the one earlier in its host list
// wins.  Without memory the remaining pairs are skipped (logged).
void copyResValues(const loadvector* record, hostNode* host);

// The host's shared-resource instances as {resource name, current value}
// pairs in the host's instance order (instances without a name left out),
// their number into *count when given.  The array and the strings it
// points at stay valid until the next call or a change of the instances.
// Null when there is none, or when memory runs out (logged).
resourcePair* getResPairs(const hostNode* host, int* count = nullptr);
