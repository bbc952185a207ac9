// Exact socket look-ups through inet_diag.
//
// The kernel's two look-ups name the ends differently: TCP's takes the
// socket's own end as the source of the request, UDP's takes it as the
// destination (the receive look-up a datagram to that socket would make).
#include "platform/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// A descriptor closed when it goes out of scope.
class fdHolder {
  public:
    explicit fdHolder(int fd) : fd_(fd) {}
    ~fdHolder() {
        if (fd_ >= 0)
            close(fd_);
    }
    fdHolder(const fdHolder&) = delete;
    fdHolder& operator=(const fdHolder&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// A sock_diag socket that has handed req to the kernel; -1 when it could
// not be made or the request not sent.
int sentDiagRequest(const void* req, size_t len) {
    fdHolder nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0)
        return -1;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = sendto(nl.get(), req, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return -1;
    return nl.release();
}

struct endPoint {
    int family = 0;     // AF_INET or AF_INET6
    uint16_t port = 0;  // network order
    uint32_t addr[4] = {0, 0, 0, 0};
};

bool v4Mapped(const in6_addr& a) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

bool toEndPoint(const struct sockaddr* sa, endPoint* out) {
    if (sa == nullptr)
        return false;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out->family = AF_INET;
        out->port = in->sin_port;
        out->addr[0] = in->sin_addr.s_addr;
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out->port = in6->sin6_port;
        if (v4Mapped(in6->sin6_addr)) {
            out->family = AF_INET;
            memcpy(&out->addr[0], in6->sin6_addr.s6_addr + 12, 4);
        } else {
            out->family = AF_INET6;
            memcpy(out->addr, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// An IPv4 end in an IPv6 request: the mapped form.
void asV6(endPoint* e) {
    if (e->family != AF_INET)
        return;
    const uint32_t a = e->addr[0];
    e->addr[0] = e->addr[1] = 0;
    e->addr[2] = htonl(0xffff);
    e->addr[3] = a;
    e->family = AF_INET6;
}

}  // namespace

namespace {

// The request for the socket of one address pair, as pfSockDiagLookup
// describes it; false for another protocol or family.
struct diagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

bool makeRequest(int protocol, const struct sockaddr* sockEnd, const struct sockaddr* peerEnd,
                 uint32_t seq, diagRequest* msg) {
    endPoint own, peer;
    if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || !toEndPoint(sockEnd, &own))
        return false;
    if (peerEnd != nullptr && !toEndPoint(peerEnd, &peer))
        return false;
    if (peerEnd == nullptr)
        peer.family = own.family;
    // A datagram to a wildcard socket: the address it was sent to is not
    // known, and a sender on this host sends to an address of the host
    // from that same address unless it chose another, so the sender's own
    // address stands for it (a socket connected elsewhere is not found).
    static const uint32_t kNone[4] = {0, 0, 0, 0};
    if (protocol == IPPROTO_UDP && memcmp(peer.addr, kNone, sizeof kNone) == 0) {
        peer.family = own.family;
        memcpy(peer.addr, own.addr, sizeof own.addr);
    }
    if (own.family != peer.family) {
        asV6(&own);
        asV6(&peer);
    }
    memset(msg, 0, sizeof *msg);
    msg->nlh.nlmsg_len = sizeof *msg;
    msg->nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg->nlh.nlmsg_flags = NLM_F_REQUEST;
    msg->nlh.nlmsg_seq = seq;
    msg->req.sdiag_family = static_cast<uint8_t>(own.family);
    msg->req.sdiag_protocol = static_cast<uint8_t>(protocol);
    msg->req.idiag_states = ~0U;
    msg->req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg->req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const endPoint& src = protocol == IPPROTO_TCP ? own : peer;
    const endPoint& dst = protocol == IPPROTO_TCP ? peer : own;
    msg->req.id.idiag_sport = src.port;
    msg->req.id.idiag_dport = dst.port;
    memcpy(msg->req.id.idiag_src, src.addr, sizeof src.addr);
    memcpy(msg->req.id.idiag_dst, dst.addr, sizeof dst.addr);
    return true;
}

// The kernel's answer to the request numbered seq on the netlink socket
// nl: 0 with *entry filled, or -1 with errno.  Answers to other numbers
// (an earlier request whose reading failed) are passed over.
int readAnswer(int nl, uint32_t seq, pfSockDiagEntry* entry) {
    // The answer is one message (the socket or an error); the kernel
    // answers at once, so the receive never waits on anyone else.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        ssize_t n;
        do
            n = recv(nl, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return -1;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof *err)) {
                    errno = EPROTO;
                    return -1;
                }
                errno = err->error < 0 ? -err->error : ENOENT;
                return -1;
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                entry->uid = d->idiag_uid;
                entry->inode = d->idiag_inode;
                entry->state = d->idiag_state;
                // The kernel gives a datagram socket's bound address as
                // the source; a wildcard one (either family) is all zeros.
                static const uint32_t kAny[4] = {0, 0, 0, 0};
                entry->anyAddr = memcmp(d->id.idiag_src, kAny,
                                        d->idiag_family == AF_INET ? 4 : sizeof kAny) == 0;
                return 0;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                errno = ENOENT;
                return -1;
            }
        }
    }
}

}  // namespace

int pfSockDiagLookup(int protocol, const struct sockaddr* sockEnd, const struct sockaddr* peerEnd,
                     pfSockDiagEntry* entry) {
    diagRequest msg;
    if (entry == nullptr || !makeRequest(protocol, sockEnd, peerEnd, 1, &msg)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    fdHolder nl(sentDiagRequest(&msg, sizeof msg));
    if (nl.get() < 0)
        return -1;
    return readAnswer(nl.get(), 1, entry);
}

namespace {

// The netlink socket the kept look-ups share, and the number of its last
// request.
int keptSock = -1;
uint32_t keptSeq = 0;

// The kept socket, made when there is none; -1 when it cannot be.
int keptDiagSock() {
    if (keptSock < 0)
        keptSock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return keptSock;
}

// After a failure of the socket itself: whatever it still holds is of no
// use, and the next look-up makes another.
void dropKeptSock() {
    const int err = errno;
    if (keptSock >= 0)
        close(keptSock);
    keptSock = -1;
    errno = err;
}

bool sendDiag(int nl, const void* req, size_t len) {
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = sendto(nl, req, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel),
                      sizeof kernel);
    while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

}  // namespace

int pfSockDiagLookupKept(int protocol, const struct sockaddr* sockEnd,
                         const struct sockaddr* peerEnd, pfSockDiagEntry* entry) {
    diagRequest msg;
    if (entry == nullptr || !makeRequest(protocol, sockEnd, peerEnd, ++keptSeq, &msg)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // A socket that failed is made again once.
    for (int tries = 0; tries < 2; tries++) {
        if (keptDiagSock() < 0)
            return -1;
        if (sendDiag(keptSock, &msg, sizeof msg)) {
            if (readAnswer(keptSock, keptSeq, entry) == 0)
                return 0;
            if (errno == ENOENT || errno == EPROTO)
                return -1;  // the kernel's answer: no such socket
        }
        dropKeptSock();
    }
    return -1;
}

namespace {

// The owner that a look-up's answer proves: none for a socket no process
// holds (its owner was whoever had it, or no one).
int ownerOf(int protocol, const pfSockDiagEntry& e) {
    if (e.inode == 0 || (protocol == IPPROTO_TCP && e.state == TCP_TIME_WAIT)) {
        errno = ENOENT;
        return -1;
    }
    return static_cast<int>(e.uid);
}

}  // namespace

int pfSocketOwner(int protocol, const struct sockaddr* sockEnd, const struct sockaddr* peerEnd) {
    pfSockDiagEntry e;
    if (pfSockDiagLookup(protocol, sockEnd, peerEnd, &e) != 0)
        return -1;
    return ownerOf(protocol, e);
}

int pfSocketOwnerKept(int protocol, const struct sockaddr* sockEnd,
                      const struct sockaddr* peerEnd) {
    pfSockDiagEntry e;
    if (pfSockDiagLookupKept(protocol, sockEnd, peerEnd, &e) != 0)
        return -1;
    return ownerOf(protocol, e);
}

namespace {

// Every live UDP socket of one family bound to port (network order), its
// owner folded into *owner: -2 while none was seen, the uid while all
// that were seen share it, -3 once two owners were.  The request names the
// port, which the kernel compares before anything else of each socket,
// and its filter says the same, so only that port's sockets are copied
// out.  Asked on the netlink socket nl as request seq; answers to other
// numbers (an earlier request whose reading failed) are passed over.  0,
// or -1 with errno.
int foldPortOwners(int nl, uint32_t seq, int family, uint16_t port, long* owner) {
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
        rtattr bcAttr;
        inet_diag_bc_op ops[4];
    } msg;
    memset(&msg, 0, sizeof msg);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_UDP;
    msg.req.idiag_states = ~0U;
    msg.req.id.idiag_sport = port;
    msg.bcAttr.rta_type = INET_DIAG_REQ_BYTECODE;
    msg.bcAttr.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof msg.ops));
    // sport >= port and sport <= port: each comparison is an op followed
    // by one carrying the port; "yes" steps on, "no" jumps past the end.
    const unsigned short hostPort = ntohs(port);
    msg.ops[0] = {INET_DIAG_BC_S_GE, 2 * sizeof(inet_diag_bc_op), 5 * sizeof(inet_diag_bc_op)};
    msg.ops[1] = {0, 0, hostPort};
    msg.ops[2] = {INET_DIAG_BC_S_LE, 2 * sizeof(inet_diag_bc_op), 3 * sizeof(inet_diag_bc_op)};
    msg.ops[3] = {0, 0, hostPort};

    if (!sendDiag(nl, &msg, sizeof msg))
        return -1;
    std::vector<char> buf(32768);
    for (;;) {
        ssize_t n;
        do
            n = recv(nl, buf.data(), buf.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EPROTO;
            return -1;
        }
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
             NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof *err) && err->error < 0 ? -err->error
                                                                                    : EPROTO;
                return -1;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The filter is the kernel's; the port is checked again here.
            if (d->id.idiag_sport != port || d->idiag_inode == 0)
                continue;
            if (*owner == -2)
                *owner = d->idiag_uid;
            else if (*owner != static_cast<long>(d->idiag_uid))
                *owner = -3;
        }
    }
}

}  // namespace

namespace {

// The owner folded from both families' answers, as pfUdpPortOwner says.
int portOwnerResult(long owner) {
    if (owner < 0) {
        errno = owner == -2 ? ENOENT : EADDRINUSE;
        return -1;
    }
    return static_cast<int>(owner);
}

}  // namespace

int pfUdpPortOwner(const struct sockaddr* end) {
    endPoint e;
    if (!toEndPoint(end, &e)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    fdHolder nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0)
        return -1;
    long owner = -2;
    if (foldPortOwners(nl.get(), 2, AF_INET, e.port, &owner) != 0 ||
        foldPortOwners(nl.get(), 3, AF_INET6, e.port, &owner) != 0)
        return -1;
    return portOwnerResult(owner);
}

int pfUdpPortOwnerKept(const struct sockaddr* end) {
    endPoint e;
    if (!toEndPoint(end, &e)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    for (int tries = 0; tries < 2; tries++) {
        long owner = -2;
        if (keptDiagSock() < 0)
            return -1;
        if (foldPortOwners(keptSock, ++keptSeq, AF_INET, e.port, &owner) == 0 &&
            foldPortOwners(keptSock, ++keptSeq, AF_INET6, e.port, &owner) == 0)
            return portOwnerResult(owner);
        // A dump cut short leaves the rest of its answer queued.
        dropKeptSock();
    }
    return -1;
}
