// This host's interface addresses and the state of a connection's peer.
#include "platform/localaddr.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The same address (IPv4 or IPv6, the port aside).
bool sameAddr(const sockaddr_storage& a, const struct sockaddr* s) {
    if (s == nullptr || s->sa_family != a.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr;
    return a.ss_family == AF_INET6 &&
           memcmp(&reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, 16) == 0;
}

// This process's id, taken once and again in the child of each fork: it is
// asked for every datagram from another host, where a getpid was a system
// call each time.  Children started by vfork or posix_spawn run no atfork
// handler, and never ask before their exec.
pid_t ownPid() {
    static pid_t pid = [] {
        pthread_atfork(nullptr, nullptr, [] { pid = getpid(); });
        return getpid();
    }();
    return pid;
}

// The addresses of this host's interfaces, read again only after the kernel
// announced a change of them: every datagram from another host asks whether
// its sender is local, and reading the interface list through the routing
// socket costs tens of microseconds, a third of what a master spends on
// its hosts' updates.  The notification socket is joined before the list
// is read, and an address change is queued on it before the call that made
// it returns, so a sender can never use an address that the set misses.
class LocalAddrs {
  public:
    // recheck false: the set as last found current, without asking the
    // routing socket again (for the senders of one batch after the first).
    bool has(const sockaddr_storage& a, bool recheck = true) {
        if (recheck || !known_ || owner_ != ownPid()) {
            known_ = (known_ && quiet_ && owner_ == ownPid()) || current() || refresh();
            if (!known_)
                return readOnce(a);
        }
        for (const sockaddr_storage& s : addrs_)
            if (sameAddr(a, reinterpret_cast<const struct sockaddr*>(&s)))
                return true;
        return false;
    }
    void reset() {
        if (nl_ >= 0)
            close(nl_);
        nl_ = -1;
        owner_ = -1;
        known_ = false;
        quiet_ = false;
        addrs_.clear();
    }
    // The loop's wait watches the notification socket: until the wait
    // after this one reports on it, nothing needs to ask the socket.
    int watchFd() {
        quiet_ = false;
        return nl_ >= 0 && owner_ == ownPid() ? nl_ : -1;
    }
    void watched(bool readable) {
        if (nl_ < 0 || owner_ != ownPid()) {
            quiet_ = false;
            return;
        }
        // What the socket has to say is read now, so that the wait does
        // not wake again for it, and the set with it.
        if (readable && !current())
            known_ = refresh();
        quiet_ = known_ && nl_ >= 0;
    }

  private:
    // Without a notification socket: the list as it is now.
    static bool readOnce(const sockaddr_storage& a) {
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return false;
        bool local = false;
        for (const struct ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next)
            local = sameAddr(a, i->ifa_addr);
        freeifaddrs(list);
        return local;
    }
    // The set holds unless a notification (or its overflow) is waiting; a
    // forked child opens a socket of its own.  The socket is only asked
    // whether it has something to say: reading it is left to the rare
    // call that finds it has.
    bool current() {
        if (nl_ < 0 || owner_ != ownPid())
            return false;
        struct pollfd ready = {nl_, POLLIN, 0};
        int n;
        while ((n = poll(&ready, 1, 0)) < 0 && errno == EINTR) {
        }
        if (n == 0)
            return true;
        char buf[8192];
        bool changed = n < 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0;
        for (;;) {
            const ssize_t n = recv(nl_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                changed = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                changed = true;  // ENOBUFS: notifications were lost
            break;
        }
        return !changed;
    }
    bool refresh() {
        if (nl_ >= 0 && owner_ != ownPid()) {
            close(nl_);
            nl_ = -1;
        }
        if (nl_ < 0) {
            nl_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
            struct sockaddr_nl me = {};
            me.nl_family = AF_NETLINK;
            me.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
            if (nl_ >= 0 && bind(nl_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
                close(nl_);
                nl_ = -1;
            }
            if (nl_ < 0)
                return false;
            owner_ = ownPid();
        }
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            reset();
            return false;
        }
        addrs_.clear();
        for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr ||
                (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
                continue;
            sockaddr_storage s = {};
            memcpy(&s, i->ifa_addr,
                   i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            addrs_.push_back(s);
        }
        freeifaddrs(list);
        return true;
    }

    int nl_ = -1;
    pid_t owner_ = -1;
    bool known_ = false;
    bool quiet_ = false;  // the loop's last wait found the socket silent
    std::vector<sockaddr_storage> addrs_;
};

// Never destroyed, for the threads that may ask during exit; in place
// rather than on the heap, beside the loop's other data: the loop asks
// for the watched socket before every wait.
LocalAddrs& localAddrs() {
    alignas(LocalAddrs) static unsigned char storage[sizeof(LocalAddrs)];
    static LocalAddrs* set = ::new (storage) LocalAddrs();
    return *set;
}

}  // namespace

bool pfIsLocalAddr(const struct sockaddr* addr, bool recheck) {
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
        return false;
    sockaddr_storage a = {};
    memcpy(&a, addr, addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return localAddrs().has(a, recheck);
}

void pfResetLocalAddrs_() {
    localAddrs().reset();
}

int pfLocalAddrsWatchFd() {
    return localAddrs().watchFd();
}

void pfLocalAddrsWatched(bool readable) {
    localAddrs().watched(readable);
}

bool pfTcpPeerClosed(int sock) {
    struct tcp_info info;
    socklen_t len = sizeof info;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}
