// The slave configuration: what a host that is not a master candidate needs
// of the master's configuration to measure and report its load, as one
// record (minSRoqConfData).  The master sends it inline in an announcement
// when it fits the announcement buffer, or answers ROQ_SROQCONF_REQ over
// TCP with it; the slave applies it and finishes its start-up.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "msg/header.h"
#include "msg/records_shared.h"

struct hostNode;

// Peers from this version on send the external program's settings.
enum { SROQCONF_EROQ_VERSION = 14 };

// The record, fields in wire order.  On the master (packMinSRoqConfData)
// the pointers lead into the master's own tables except intervals, which
// the record owns (freePackedMinSRoqConf); on the slave the decoder
// allocates every pointer and runXdrFree_ releases them.
struct minSRoqConfData {
    int eroqNeeded;
    int nAdmins;
    int* adminIds;      // nAdmins
    char** adminNames;  // nAdmins
    float exchIntvl;
    float sampleIntvl;
    int16_t hostInactivityLimit;
    int16_t masterInactivityLimit;
    int16_t retryLimit;
    int16_t adjustDuration;
    int numRes;              // rows of the resource table, built-ins included
    int numIndx;             // load indices
    int numUsrIndx;          // site-defined load indices
    resourceDef* resources;  // numRes - 11 rows: the table's rows 11 and up
    uint16_t checkSum;
    char* eroqArgs;  // "" when unset
    char* windows;   // the host's run-window text; "" when none
    int64_t windCheckTime;
    int rexpri;
    int hostFlags;   // the host's flag word
    int nInstances;  // the host's shared-resource instances
    int dayCounts[8];
    float* intervals;      // 2 floats (open, close) per interval, day lists in order
    float* busyThreshold;  // numIndx
    char** instNames;      // nInstances resource names
    char** instValues;     // nInstances values
    int nInstList;         // names of the instances that do not cover every host
    char** instList;
    int eroqRestarts;  // -1, 0, -1 from peers before SROQCONF_EROQ_VERSION
    int eroqDebug;
    int eroqBlockTime;
};

// The coder.  Decode refuses counts that no sound master sends (negative
// counts, fewer resources than the built-ins, fewer indices than the
// built-ins or more than resources, more site indices than indices) and
// counts that the message cannot hold, before allocating.  1 or 0.
int xdr_minSRoqConfData(XDR* xdrs, minSRoqConfData* rec, ZEBHeader* hdr);

// Fills the record for the host from the master's tables.  0, or -1 for a
// null argument or without memory.  Release with freePackedMinSRoqConf.
int packMinSRoqConfData(minSRoqConfData* rec, hostNode* host);
void freePackedMinSRoqConf(minSRoqConfData* rec);
// Applies a decoded record on the slave, step by step (a failure leaves the
// steps before it applied).  0, or -1 after logging.
int unpackMinSRoqConfData(minSRoqConfData* rec);
// An upper bound of the encoded size in bytes.
int minSRoqConfDataSize(const minSRoqConfData* rec);

// Appends the slave header (and, in mode 1 when the host has no static
// information and the record fits the announcement buffer, the record) to
// an announcement being encoded; nothing for a master candidate.  1 or 0.
int addSRoqConfInXdr(XDR* xdrs, hostNode* host, int mode, ZEBHeader* hdr);
// The runs of the record that every host is sent alike (everything but
// the host's run window, flags, thresholds and instances), encoded once for
// a pass of announcements, within which none of it changes.  Kept no
// longer than the pass: a reconfiguration between passes is seen by the
// next one.
struct sroqConfShared {
    std::vector<char> head;    // up to the external program's arguments
    std::vector<char> tail;    // the instance list and the program's settings
    int64_t sizeEstimate = 0;  // the runs' share of minSRoqConfDataSize
    bool ready = false;        // false: addSRoqConfInXdrShared encodes whole records
};
// Encodes the common runs at the header's version.  0, or -1 (not ready).
int prepareSRoqConfShared(sroqConfShared* shared, ZEBHeader* hdr);
// addSRoqConfInXdr with the common runs copied from shared, which must have
// been prepared at hdr's version since the master's tables last changed:
// the same bytes, the same choice between inline and TCP.
int addSRoqConfInXdrShared(XDR* xdrs, hostNode* host, int mode, ZEBHeader* hdr,
                           const sroqConfShared* shared);
// Applies a decoded record and finishes the start-up.  0 or -1 (logged).
int applyMinSRoqConfData(minSRoqConfData* rec);
// Decodes and applies a record that came inline, then finishes the
// start-up.  0 or -1.
int getMinSRoqConfUDP(XDR* xdrs, ZEBHeader* hdr);
// Fetches the record from the master over TCP (retries below 1 give 2;
// wait in ms between attempts, below 1 gives 500), applies it and finishes
// the start-up.  0 or -1.
int getMinSRoqConfTCP(hostNode* master, int retries, int wait);
// getMinSRoqConfTCP(master, 0, 0) from the loop: each try a relay
// (relay.h) under the client calls' time-outs, the half-second between
// tries a wait of the loop's.  done gets 0 (applied, the start-up
// finished) or -1, once, perhaps before the call returns.  One fetch at a
// time: 0 when one is out already (done is not called), else 1.
int fetchMinSRoqConf(hostNode* master, std::function<void(int rc)> done);
// Whether a fetch is out.
bool minSRoqConfFetchOut();
// Tests only: forgets a fetch out, whose outcome is then dropped.
void resetMinSRoqConfFetch_();
// ROQ_SROQCONF_REQ on the master's TCP channel: the reply carries the
// record for the requesting host.  0 or -1; the channel stays open.
int sendMinSRoqConfTCP(int chan);

// The slave's start-up once a record is applied is the core's
// (slaveOnlyPostConf, base/roq/core/slaveonly.h); the receivers reach it
// through the core's listener (base/roq/conf/corelistener.h), which tests
// replace to see it.
