// The master's announcements to the hosts of its cluster.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "msg/header.h"

struct clusterNode;
struct hostNode;

// Bits of masterReg.flags.
enum masterRegFlags {
    MREG_SEND_CONF = 0x1,     // send your static information
    MREG_PROBE = 0x2,         // send your load at your next pass
    MREG_EROQ_WORDS = 0x10,   // words carry the instances the receiver reports
    MREG_QUERY = 0x20,        // who is the master?
    MREG_SLAVE_HDR = 0x80,    // a slave header follows (receiver is no candidate)
    MREG_MASTER_LOCK = 0x100  // the master holds the receiver locked
};

// One announcement.  Names carry their terminator; on the wire they are at
// most 40 and 64 characters.
struct masterReg {
    char clusterName[41];
    char masterName[65];
    int32_t flags;     // masterRegFlags
    uint32_t seqNo;    // announcement cycle
    int32_t checkSum;  // configuration checksum, 16 bits
    uint16_t portno;   // the master's port, network order
    int32_t reserved;  // 0
    int32_t count;     // entries in words
    uint32_t* words;   // reporting words; decoded: heap
    char* confText;    // critical-configuration text (the extension); decoded: heap
};

// The slave header of an announcement to a host that is not a master
// candidate.
struct masterAnnSROQConf {
    int32_t flags;   // 1 configuration inline, 2 fetch it by TCP, 4 inter-cluster on
    int32_t hostNo;  // the receiver's number as the master knows it
};

// The number of the current announcement cycle (0 when a daemon becomes
// master).
extern int masterAnnSeqNo;

// Coders (encode, decode or free by the stream's direction; 1 or 0).  The
// words are allocated by the decoder; the extension (the confText field,
// from peers of version 17 on; null from older ones) likewise.  The slave
// header travels from version 8 on (older peers: flags 0, hostNo -1).
int xdr_masterReg(XDR* xdrs, masterReg* reg, ZEBHeader* hdr);
int xdr_masterRegExt(XDR* xdrs, masterReg* reg, ZEBHeader* hdr);
int xdr_masterAnnSROQConf(XDR* xdrs, masterAnnSROQConf* conf, ZEBHeader* hdr);

// 1 once an announcement's slave header said that the master exchanges
// information with other clusters (bit 4): the slave's inter-cluster
// mode, never switched off (set by masterRegister).
int interClusterMode();

// spread 1: announce to the hosts, a share of them each pass (all 1: every
// host at once); spread 0: to the known master only.
void announceMaster(clusterNode* cluster, int spread, int all);
// One announcement to one host; mode 0 plain, 2 with the probe flag, 0x20 a
// query for the master's announcement.  0 or -1.
int announceMasterToHost(hostNode* host, int mode);
// The announcement with the probe flag (the host's load asked for), over a
// TCP connection to the host's daemon whatever the transport rule: done
// gets 0 once the connect and the write succeeded, which no sender that
// forges the host's address can bring about, -1 when either failed.  0 when
// started, -1 when it could not be (done is then not called).
int probeHostOverTcp(hostNode* host, std::function<void(int rc)> done);
// An administrator asked for count announcements to the host: its pending
// count (announcementsDue, which the announcement passes spend) rises to
// count when lower, never below 0; when it is then above 0, one of them
// goes at once (announceMasterToHost, mode 0).
void raiseAnnouncementsDue(hostNode* host, int count);
// Writes one encoded announcement to the host over TCP (its own port, a
// 1 s connect), from the loop (relay.h): done, when set, gets the outcome
// from the loop's relay pass, 0 written or -1 (the connect or the write
// failed), and the milliseconds the send took.  A failure clears the
// host's "reachable by TCP" flag.  0 when started, -1 for a bad argument
// or a full table, -2 without a socket (done is not called then).
int announceToHostTcp(hostNode* host, const char* buf, int len, const struct sockaddr* addr,
                      std::function<void(int rc, int64_t tookMs)> done = nullptr);

// What waits in the master's receive turns, for the announcement passes:
// whether anything does, and whether a datagram of the host at an address
// does.  A host still owing its static information is not asked for it
// while a datagram of its waits: it may be that very information.  Unset,
// nothing waits.
struct annReceiveTurns {
    bool (*any)() = nullptr;
    bool (*sender)(const struct sockaddr* addr) = nullptr;
};
void setAnnReceiveTurns(const annReceiveTurns& turns);

// Tests only: the cycle back to its start.
void resetMasterAnn_();
