// The load vector that a slave sends to the master, and the application of
// the shared-resource values it carries to the instances they belong to.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>

#include "base/roq/conf/resvalues.h"
#include "msg/header.h"

struct hostNode;

// Makes the next sendLoad send the load whatever the exchange thresholds
// (set at start).  Read-only: the exchange clears it once the load is
// sent; everything else asks for a send through requestLoadSendNow.
extern const int& loadSendNow;
void requestLoadSendNow();
// requestLoadSendNow, the load going over a TCP connection to the master
// (from this daemon's reserved port) this once, whatever the transport:
// the answer to a probe that came over a connection.
void requestLoadSendOverTcp();
// Passes skipped in a row, and the sequence number of the next vector.
extern int loadSkipCount;
extern uint32_t loadSeqNo;

// Watch over the local servers, first step of every sendLoad: counts the
// pass (rexCounter, reset by the remote-execution server's heartbeat) and
// sets the local host's "server down" bits, or clears the reporting bit,
// from the heartbeat times the service heartbeat handler keeps
// (kservice.h).
void checkLocalServers();

// The load code of a value: 16 bits, a 6-bit two's-complement exponent and
// a 10-bit mantissa; 0x7fff for no value (2^31 and everything from about
// 2146435072 up); values at or below 2.328306e-10 decode to 0.
uint16_t encodeLoadCode(float v);
float decodeLoadCode(uint16_t code);

// The n load values: the first eleven as codes, two per word in six words,
// the rest as floats.  1 or 0.
int xdr_lvector(XDR* xdrs, float* values, int n);
// The load-update body after the load type.  Decoding checks the sender's
// index counts against the local table (refused unless
// ZEB_ROQ_IGNORE_CHECKSUM is set), stores as many status words and values
// as the local arrays hold (record->status and record->loadIndex must hold
// the local numIndx / 32 + 2 words and numIndx floats), checks every count
// against the bytes left, and replaces record->pairs (freed with
// freeLoadVectorPairs).  sender names the peer in messages (may be null).
// 1 or 0.
int xdr_loadvector(XDR* xdrs, loadvector* record, ZEBHeader* hdr, const char* sender);
// Frees record->pairs and their strings.
void freeLoadVectorPairs(loadvector* record);

// Stores a received value vector into the host's effective and raw load
// arrays (run queues normalised by the host's CPU factor and processors).
void storeHostLoad(const float* values, int numIndx, int numUsrIndx, hostNode* host);
// A load update taken into the host's record, whoever measured it (the
// host's own vector, the simulator, the provisioning module): the values as
// storeHostLoad stores them, the time of the last update (now) and the
// "llu" stamp.
void ingestHostLoad(const float* values, int numIndx, int numUsrIndx, hostNode* host);
// The host's dynamic shared-resource values into record->pairs (the
// previous array is freed).
void getDynamicResPairs(loadvector* record, hostNode* host);
// The exchange step at the end of an exchange pass of the load sampler: on
// a slave the load update to the master when the send rule says so.
void sendLoad();
// Handler of the load update (code 100), by datagram or over TCP.  No reply.
void rcvLoad(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan);

// Reads the exchange's settings from the environment (ZEB_ROQ_IGNORE_CHECKSUM,
// NQX_ROQ_IGNORE_CHECKSUM).  Without a call they are read at the first use,
// which in the daemon comes after the configuration is read; a
// reconfiguration starts the daemon again.
void readLoadExchangeSettings();

// Tests only: the exchange state back to its start, with the settings
// read again.
void resetLoadVector_();
// Tests only: the send mark as a case needs it.
void setLoadSendNowForTest_(int on);
