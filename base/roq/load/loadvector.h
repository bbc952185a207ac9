// The load vector that a slave sends to the master, and the application of
// the shared-resource values it carries to the instances they belong to.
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

// Makes the next sendLoad send the load whatever the exchange thresholds.
extern int loadSendNow;

// The exchange step at the end of an exchange pass of the load sampler.
// First form: the call is recorded; the load update to the master and the
// master's ageing of the hosts take its place.
void sendLoad();
