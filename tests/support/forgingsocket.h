// Tests and benchmarks only: datagrams sent from a source address chosen
// for each one (IP_PKTINFO), as from many hosts.  The namespace or the
// loopback must route the chosen addresses back to the sender for the
// answers to come.  No test framework here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// A whole IPv4 datagram (IP and UDP headers, then payload) from source
// and sourcePort to to:port, for a raw socket (IPPROTO_RAW) to send as is:
// the sender needs no address of its own.  *dest is where sendto takes it.
inline std::vector<char> forgedUdpPacket(const std::string& source, int sourcePort,
                                         const std::string& to, int port,
                                         const std::vector<char>& payload, sockaddr_in* dest) {
    std::vector<char> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
    inet_pton(AF_INET, source.c_str(), &ip->saddr);
    inet_pton(AF_INET, to.c_str(), &ip->daddr);
    udp->source = htons(static_cast<uint16_t>(sourcePort));
    udp->dest = htons(static_cast<uint16_t>(port));
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;  // none: allowed over IPv4
    memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    *dest = sockaddr_in{};
    dest->sin_family = AF_INET;
    inet_pton(AF_INET, to.c_str(), &dest->sin_addr);
    return packet;
}

// One datagram with a forged source address and port, built whole (IP and
// UDP headers) on a raw socket: the sender needs no address of its own.
inline bool sendForgedDatagram(const std::string& source, int sourcePort, const std::string& to,
                               int port, const std::vector<char>& payload) {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return false;
    sockaddr_in dest;
    const std::vector<char> packet = forgedUdpPacket(source, sourcePort, to, port, payload, &dest);
    const bool ok = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                           sizeof dest) == static_cast<ssize_t>(packet.size());
    close(fd);
    return ok;
}

}  // namespace testutil
