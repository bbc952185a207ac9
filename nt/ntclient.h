// The client calls of the installation and administration tools: each asks
// a named host's daemon who the master is and sends one configuration or
// membership request to the master (parameter update, administrator
// update, host addition, host removal), or asks for the cluster's name or
// the names of its Windows hosts.  No code of the daemon calls them.
//
// The requests go through the library's client request path
// (msg/callroq.h); the daemon judges the sender by its host and port, so a
// tool on a server host of the cluster run by root reaches them.
//
// Thread-safety: the client request path's process-wide state; one thread
// of a program calls these.
#pragma once

#include "msg/auth.h"

// Each takes the host to ask and the daemons' port as text, which replaces
// the library's port parameter for this and later calls.  0 when the
// master answered OK; -1 before anything is sent for a null or empty host
// or port, a missing list, a count below 1 or a null or empty host name;
// -1 with nqerrno from the exchange otherwise.  A null name or value in a
// list gives -1 after the master was asked and before the update is sent.
int ntUpdateConf(const char* host, const char* port, int count, char** names, char** values);
int ntUpdateAdmins(const char* host, const char* port, int count, char** names);
int ntAddHost(const char* host, const char* port, const char* newHost, int count, char** names,
              char** values);
int ntRemoveHost(const char* host, const char* port, const char* hostName);

// The cluster's name as the named host tells it, into buf (size bytes).
// 0, or -1.
int ntGetClusterName(const char* host, const char* port, char* buf, int size);
// The names of the cluster's hosts of a Windows host type ("NTX86",
// "NTX64", "NTIA64"), in the master's order, separated by one blank, into
// buf (size bytes).  0; -1 on failure or when the next name does not fit
// (buf then holds the names that did).
int ntGetWinHosts(const char* host, const char* port, char* buf, int size);

// The client side of the live-reconfiguration request: fills a block for
// the calling user (getAuth; the local host's name must be known) and codes
// it, then the request (xdr_nqxLiveConf).  1, or 0 when the local host name
// is unknown, the block cannot be filled or a coder fails.
struct nqxLiveConf;
int liveConfReqWithAuth_(XDR* xdrs, nqxLiveConf* req, ZEBHeader* hdr);
