// The wrong-master answer: what a daemon that is not the master tells a
// requester that needs the master.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include "msg/header.h"

// Reply 2 with the master's masterInfo when the local cluster knows its
// master, else reply 8; buf is a reply buffer of 16384 bytes (null: one of
// its own); chan < 0 a datagram.
void wrongMaster(const struct sockaddr* from, char* buf, const ZEBHeader* reqHdr, int chan);
