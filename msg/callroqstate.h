// The client request path's own state and the calls its files share; not
// for use outside the client.  One copy per process, created on the first
// request and kept.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "msg/callroq.h"

struct addrinfo;

// The addresses, with their ports, that a reply may come from.
using roqPeerList = std::vector<struct sockaddr_storage>;

struct roqClientState {
    struct sockaddr_storage target[ROQ_TARGET_COUNT];  // where each target is
    roqPeerList peers[ROQ_TARGET_COUNT];               // addresses a reply may come from
    bool tcpKnown = false;                             // the TCP target names the master
    int family = -1;                                   // AF_INET, AF_INET6, or -1 unknown
    bool firstCall = true;  // initRoqClientAddrs_ and time-outs still to do
    int connTimeout = 5;    // seconds
    int recvTimeout = 20;   // seconds
    int retryNum = 0;       // 0 until read
    std::string tcpHost;    // the host the TCP target was found through
    std::string tcpMaster;  // the master's name found then
    bool hostListBuilt = false;
    std::vector<std::string> hostList;  // master list, first host moved to the end
    int searchFromList = 0;
    int forceSearch = 0;
    int lookupBySearch = 0;
    int inTcpLoop = 0;  // nested UDP calls of the TCP retry loop do not retry
};

roqClientState& roqClient();

// The addresses of one resolved host name; empty when it does not resolve.
roqPeerList roqPeersOf(const struct addrinfo* list);
// The address of PEERS (not empty) that the client's family can reach
// best: one of the same family, else an IPv4 one, else the first.
struct sockaddr_storage roqPreferredAddr(const roqPeerList& peers);
// True when FROM is one of PEERS, address and port.
bool roqIsFromPeer(const struct sockaddr* from, const roqPeerList& peers);
// Closes a target's channel, if open, and forgets it.
void roqCloseChan(int which);
// Resolves NAME (only the part before ":" under a virtual host name); the
// port after a ":" in the name (network order) into *port, else 0.  The
// host's addresses (port 0), or none with nqerrno 46.
roqPeerList roqResolveHost(const char* name, int* port);
// 1 when the process runs under a virtual host name.
bool roqUnderVirtualHost();
// Words of a host-list parameter (blanks separate; double quotes are
// dropped).
std::vector<std::string> roqSplitHosts(const char* text);
// The host list of the UDP path: NQX_SERVER_HOSTS when set, else the
// master list with its first host moved to the end (built once).
std::vector<std::string> roqUdpHostList();
// The master list with its first host moved to the end (built once).
const std::vector<std::string>& roqMasterHosts();
// The value of one ZEB_/NQX_ pair after mirroring (the ZEB_ key wins in zeb
// mode); null when unset.
const char* roqMirrored(int nqxRow, int zebRow);
// A port text as a port in network order; 0 when it is not a decimal
// number from 1 to 65535.
int roqPortOfText(const char* text);
// The first request's set-up: initRoqClientAddrs_ and the two time-outs.
// 0, or -1 with nqerrno.
int roqFirstCallSetup();
// True when NQX_CALL_ROQ_WITH_TCP is "y" in any case.
bool roqCallWithTcp();

// The transports; each 0 or -1 with nqerrno.  RBUF receives the reply
// message (header first); *rlen its length.
int callRoqUdp_(char* sbuf, char* rbuf, int slen, int rsize, int* rlen, ZEBHeader* reqHdr,
                const char* host, int options);
int callRoqServerHosts(char* sbuf, char* rbuf, int slen, int rsize, int* rlen, ZEBHeader* reqHdr,
                       const char* host, int options);
// TCP: *reply gets the body (malloc'ed, caller frees), *replyHdr the
// decoded header.
int callRoqTcp_(char* sbuf, char** reply, int slen, ZEBHeader* replyHdr, int options,
                const char* host);
