// Bodies of the requests that select hosts and of their replies: the
// decision request shared by placement, load, host validation and host
// information; the placement reply; the load reply with its matrix of load
// values; and the job transfer of the load-adjustment request.
//
// Decoded-reply buffers: the placement reply's entries, the load reply's
// entries, values, status words and index names, and the job transfer's
// decisions live in one process-wide buffer per record kind, freed by the
// next decode of the same kind.  Finish with (or copy) a decoded reply
// before decoding the next of its kind.  No lock: the requesting thread's.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/header.h"

enum {
    DECISION_HOSTTYPE_LEN = 40,  // host type field (char array)
    PLACE_HOSTNAME_LEN = 64,     // host names in requests and replies
    LOAD_INDEXNAME_LEN = 40,     // index names of a load reply
};

// Selection of a decision request.
enum { DECISION_ALL_ELIGIBLE = 0, DECISION_FROM_NAMES = 1 };

struct decisionReq {
    int32_t selection;                     // DECISION_*
    int32_t options;                       // option bits, the placement subsystem's
    char hostType[DECISION_HOSTTYPE_LEN];  // " " stands for the requester's own type
    int32_t numHosts;                      // hosts wanted
    char* resReq;                          // requirement (heap); " " or "-" when there is none;
                                           // at most 512 bytes, a longer one does not decode
    int32_t numNames;                      // entries of names
    char** names;  // [0] the requesting host; then hosts, clusters, "host@cluster"
};

struct placeReplyEnt {
    char hostName[PLACE_HOSTNAME_LEN];
    int32_t count;  // instances placed on that host
};

struct placeReply {
    int32_t count;
    placeReplyEnt* entries;  // decoded: the placement-reply buffer
};

struct loadReplyEnt {
    char hostName[PLACE_HOSTNAME_LEN];
    int32_t* status;  // nIndx / 32 + 2 status words
    float* li;        // nIndx load values; 2^31 means no value
};

struct loadReply {
    int32_t nHosts;
    int32_t nIndx;
    char** indicies;           // nIndx + 1 names, null-terminated; the array is the record's
    loadReplyEnt* loadMatrix;  // nHosts entries; decoded: the load-reply buffer
    int32_t flags;             // reply flags; 0 from peers before version 5
    int32_t changeCount;       // host-information messages accepted; 0 before version 13
};

struct jobXfer {
    int32_t count;             // decisions
    char* resReq;              // requirement of the transferred jobs (heap)
    placeReplyEnt* placeInfo;  // decoded: the job-transfer buffer
};

// Decision request.  Decode: REQUIRES names and resReq null or heap owned by
// the record (resReq, when set, has room for 513 bytes); on failure nothing
// decoded is left.  Free releases names, their array and the requirement.
int xdr_decisionReq(XDR* xdrs, decisionReq* req, ZEBHeader* hdr);
int decisionReqXdrSize_(const decisionReq* req);

int xdr_placeReplyEnt(XDR* xdrs, placeReplyEnt* ent);
// Free releases the placement-reply buffer when the record points at it.
int xdr_placeReply(XDR* xdrs, placeReply* reply, ZEBHeader* hdr);

int xdr_loadReplyEnt(XDR* xdrs, loadReplyEnt* ent, ZEBHeader* hdr, int32_t* nIndx);
// Free releases the load-reply buffer and the record's index-name array.
int xdr_loadReply(XDR* xdrs, loadReply* reply, ZEBHeader* hdr);

// Job transfer; decode sets nqerrno NQE_NO_MEM when its buffer cannot be
// had.  Free releases the requirement and the buffer.
int xdr_jobXfer(XDR* xdrs, jobXfer* xfer, ZEBHeader* hdr);
int jobXferXdrSize_(const jobXfer* xfer);

// Two words and two vectors of 30 floats; the extended form adds three
// triples of words and three strings (64, 64, 256 bytes).  No caller in the
// daemon.
enum { INDEX_VECTOR_LEN = 30 };
struct indexVectors {
    int32_t word0;
    int32_t word1;
    float vector0[INDEX_VECTOR_LEN];
    float vector1[INDEX_VECTOR_LEN];
};
struct indexVectorsExt {
    indexVectors base;
    int32_t triples[3][3];
    char text0[64];
    char text1[64];
    char text2[256];
};
int xdr_indexVectors_(XDR* xdrs, indexVectors* rec);
int xdr_indexVectorsExt_(XDR* xdrs, indexVectorsExt* rec);
