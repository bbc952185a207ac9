// Bodies of the requests that move configuration between daemons and
// control a daemon: the parameter file sent by the master, parameter and
// administrator updates, host addition, removal and announcement, live
// reconfiguration, activation, external-program restart, stored passwords,
// debug and lock requests, and the configuration dump.
//
// Privileged requests carry the authentication block (msg/auth.h) in front
// of these bodies; the caller codes it.  Decoders allocate with the C
// library; the free direction of the same coder releases what they made.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/auth.h"
#include "msg/header.h"
#include "util/confdump.h"

enum {
    CONF_FILENAME_LEN = 256,
    DEBUG_HOSTNAME_LEN = 64,
    DEBUG_LOGFILE_LEN = 1024,
    LOCK_USERNAME_LEN = 40,
    PASSWD_BLOCK_LEN = 64,
};

// A configuration file of the master (request and reply of ROQ_GET_CONF).
struct nqxConfFile {
    char filename[CONF_FILENAME_LEN];
    char* content;     // the file's text when fileSize >= 1, else null
    int32_t fileSize;  // 1 or more: the content follows
    int32_t count;     // parameter lines; -1 from peers before version 18
    char** lines;      // count lines, or null
};

struct confUpdateReq {
    int32_t count;
    char** names;
    char** values;
};

struct adminUpdateReq {
    int32_t count;
    char** names;
};

struct hostAddReq {
    char* hostName;
    int32_t count;
    char** resNames;
    char** resValues;
};

struct roqHostAnnReq {
    int32_t count;
    char** names;
    int32_t option;  // announcements requested per host
};

struct nqxLiveConf {
    int32_t action;       // the live-reconfiguration subsystem's action code
    int32_t object_type;  // kind of configuration object
    char* identity;       // which object
    int32_t nParams;
    char** keys;
    char** values;
};

struct zebActivate {
    int32_t what;
};

struct zebEroqEnv {
    char* env0;  // environment settings for the restarted programs
    char* env1;
};

// Stored-password requests; blocks are 64 bytes each (heap).
struct passwdReq {
    char* userName;
    char* block0;
    char* block1;
};

struct passwdRemoveReq {
    passwdReq req;
    nqxAuth* auth;  // REQUIRES: points at a block
};

struct debugReq {
    int32_t opCode;
    int32_t level;
    int32_t logClass;
    int32_t options;
    char* hostName;  // decoded: a process-wide 65-byte buffer
    char logFileName[DEBUG_LOGFILE_LEN];
    char* targetHost;  // decoded: process-wide, freed by the next decode; "" before version 24
    int32_t finalInt;  // read from version 34
};

struct roqLockReq {
    int32_t uid;
    int32_t operation;  // 0 unlock, 1 lock, 2 unlock the master lock, 3 set the master lock
    int64_t duration;   // seconds a lock lasts
    char userName[LOCK_USERNAME_LEN];
};

// Decode clears the filename first; content, lines and their array are
// allocated; a count below 1 leaves the lines null.
int xdr_nqxConfFile(XDR* xdrs, nqxConfFile* conf, ZEBHeader* hdr);

// Decode allocates the arrays (zeroed) when count is above 0; a failed
// allocation sets nqerrno NQE_NO_MEM.  Free releases strings and arrays and
// sets count to 0.
int xdr_confUpdateReq(XDR* xdrs, confUpdateReq* req);
int xdr_adminUpdateReq(XDR* xdrs, adminUpdateReq* req);
int xdr_hostAddReq(XDR* xdrs, hostAddReq* req);
int xdr_hostRemoveReq(XDR* xdrs, char** hostName);

// The master's notice to another master candidate that a dynamic host
// left (ROQ_REMOVE_HOST): the host's name as hostRemoveReq, then the join
// time of the record the master removed, which orders the notice against
// a later join of the same host.  A notice without the time (hostRemoveReq
// alone, as sent before the time was added, or by a tool) decodes with
// joinTime NO_JOIN_TIME; a daemon that reads the name alone leaves the
// time behind it unread.  Encode writes the time unless it is
// NO_JOIN_TIME.
enum : int64_t { NO_JOIN_TIME = -1 };
struct hostRemoveNotice {
    char* hostName;
    int64_t joinTime;
};
int xdr_hostRemoveNotice(XDR* xdrs, hostRemoveNotice* notice);
// Wire: count, option, names.
int xdr_roqHostAnnReq(XDR* xdrs, roqHostAnnReq* req);
int xdr_nqxLiveConf(XDR* xdrs, nqxLiveConf* req, ZEBHeader* hdr);
int xdr_zebActivate(XDR* xdrs, zebActivate* req);
int xdr_zebEroqEnv(XDR* xdrs, zebEroqEnv* req);

// Encode sends each block as exactly 64 bytes; decode accepts at most 64
// and allocates a 64-byte zeroed block the record does not already hold.
int xdr_passwdReq(XDR* xdrs, passwdReq* req);
int xdr_passwdRemoveReq(XDR* xdrs, passwdRemoveReq* req, ZEBHeader* hdr);

// Target host read from version 24, final int from version 34.
int xdr_debugReq(XDR* xdrs, debugReq* req, ZEBHeader* hdr);

// A peer older than version 9 sends the lock request's uid alone; its
// cluster user name comes from the system layer's id mapping
// (getNQXUserByUid_), which the daemon registers here as it starts.
// Unset, such a request does not decode.
void setLockUserByUidHook_(int (*userByUid)(int uid, char* buf, unsigned len));
// Peers before version 9 send no user name: decode derives it from the uid
// through the user-id mapping and fails when that fails.
int xdr_roqLockReq(XDR* xdrs, roqLockReq* req, ZEBHeader* hdr);

// The configuration dump.  Entries are wrapped as elements; the entry's
// presence flags say whether the value and the third text follow.
int xdr_confParamsEnt_(XDR* xdrs, confParamsEnt* ent);
int xdr_confParamsDump_(XDR* xdrs, confParamsDump* dump, ZEBHeader* hdr);
int confParamsEntXdrSize_(const confParamsEnt* ent);
int confParamsXdrSize_(const confParamsDump* dump);

// Tests only: release the debug request's process-wide buffers.
void resetDebugReqForTest_();
