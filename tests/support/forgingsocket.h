// Tests and benchmarks only: datagrams sent from a source address chosen
// for each one (IP_PKTINFO), as from many hosts.  The namespace or the
// loopback must route the chosen addresses back to the sender for the
// answers to come.  No test framework here.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "tests/support/ownedsocket.h"

namespace testutil {

// A non-blocking datagram socket bound to the wildcard address, from
// which sendFromSource may send as any address; -1 when it cannot be made.
inline int forgingSocket() {
    return socketOwnedBy(0, SOCK_DGRAM | SOCK_NONBLOCK, socketEnd(AF_INET, "", 0), false);
}

// Sends len bytes at data on fd to dest with source as their source
// address: what sendmsg returns.
inline ssize_t sendFromSource(int fd, in_addr source, const sockaddr_in& dest, const void* data,
                              size_t len) {
    iovec io = {const_cast<void*>(data), len};
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m = {};
    m.msg_name = const_cast<sockaddr_in*>(&dest);
    m.msg_namelen = sizeof dest;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info = {};
    info.ipi_spec_dst = source;
    memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(fd, &m, MSG_NOSIGNAL);
}

}  // namespace testutil
