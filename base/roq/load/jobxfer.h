// Job-transfer notices, and the choice of the one host that reports the
// value of each shared-resource instance.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "msg/header.h"

struct hostNode;
struct masterReg;

// Handler of the job-transfer notice (code 101), by datagram or over TCP:
// raises the loads of the hosts the jobs went to at once.  A notice from
// the master's address also proves the master alive.  No reply.
void jobxferReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan);

// Marks, for every shared-resource instance, the first host of its host
// list whose static information is valid as the instance's reporter
// (callEroq and one bit per instance number in instanceBits).  Marks are
// only ever added.  No memory ends the daemon.
void announceEroqInstance();
// Puts the host's reporting words into the announcement being built (count
// and a new array the caller frees).  0, or -1 without memory.
int copyEroqWords(masterReg* reg, const hostNode* host);
