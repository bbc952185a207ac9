// The slave configuration record fetched from the master over TCP, and the
// slave header that announcements carry to hosts that are not master
// candidates.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>

#include "msg/header.h"

struct hostNode;

// Fetches the record from the master and applies it.  0 or -1.
int getMinSRoqConfTCP(hostNode* master, int retries, int wait);
// Adds the slave header (and, in mode 1, the inline configuration) of an
// announcement to the host; nothing for a master candidate.  First form:
// the header only, without the inline bit.  1 or 0.
int addSRoqConfInXdr(XDR* xdrs, hostNode* host, int mode, ZEBHeader* hdr);
