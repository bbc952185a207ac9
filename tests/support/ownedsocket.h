// Tests and benchmarks only: a socket that belongs to another user.  A
// child becomes the user, makes and binds the socket and hands it over,
// so the kernel's socket table names that user as its owner while the
// caller uses it.  No test framework here.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace testutil {

// A socket address of family for the text address (IPv4 or IPv6; "" is
// the family's wildcard) and port (host order).
inline sockaddr_storage socketEnd(int family, const std::string& text, uint16_t port) {
    sockaddr_storage ss = {};
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        if (!text.empty())
            inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (!text.empty())
            inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    }
    return ss;
}

// The descriptor make() returns (-1 for none), made in a child that
// became uid and gid (no other groups) and handed over to the caller, so
// the kernel names that user as the owner of what it made: -1 when the
// child could not become the user or make it.
template <typename Make>
int fdMadeAs(uid_t uid, gid_t gid, Make make) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        int fd = -1;
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
            fd = make();
        char byte = fd >= 0 ? 1 : 0;
        iovec io = {&byte, 1};
        char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr m = {};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        if (fd >= 0) {
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        (void)!sendmsg(pair[1], &m, MSG_NOSIGNAL);
        _exit(0);
    }
    close(pair[1]);
    char byte = 0;
    iovec io = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = child > 0 ? recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC) : -1;
    close(pair[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    cmsghdr* c = got == 1 && byte == 1 ? CMSG_FIRSTHDR(&m) : nullptr;
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// A socket of type (SOCK_DGRAM, SOCK_STREAM) made as uid (group nobody)
// and bound to end, SO_REUSEADDR set first when reuse: the descriptor,
// -1 when the user could not make or bind it.  uid 0 binds it here.
inline int socketOwnedBy(uid_t uid, int type, const sockaddr_storage& end, bool reuse) {
    auto make = [&]() {
        const int fd = socket(end.ss_family, type | SOCK_CLOEXEC, 0);
        const int on = 1;
        const socklen_t len =
            end.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (fd < 0 || (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
            bind(fd, reinterpret_cast<const sockaddr*>(&end), len) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        return fd;
    };
    return uid == 0 ? make() : fdMadeAs(uid, 65534, make);
}

// The port (host order) a socket is bound to; 0 when it cannot be read.
inline uint16_t boundPort(int fd) {
    sockaddr_storage ss = {};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A connection from a socket made as uid and bound to addr (IPv4) to a
// listener of its own on the loopback: the accepted end (server) and the
// sender's address as accept named it (peer).  Every descriptor closed
// when it goes, but a server end the caller took (set to -1).
class OwnedConnection {
  public:
    OwnedConnection(uid_t uid, const char* addr) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage at = socketEnd(AF_INET, "127.0.0.1", 0);
        socklen_t len = sizeof(sockaddr_in);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return;
        client_ = socketOwnedBy(uid, SOCK_STREAM, socketEnd(AF_INET, addr, 0), false);
        if (client_ < 0 ||
            connect(client_, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) != 0)
            return;
        len = sizeof peer;
        server = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    }
    ~OwnedConnection() {
        for (int fd : {server, client_, listener_})
            if (fd >= 0)
                close(fd);
    }
    OwnedConnection(const OwnedConnection&) = delete;
    OwnedConnection& operator=(const OwnedConnection&) = delete;

    int server = -1;
    sockaddr_storage peer = {};

  private:
    int listener_ = -1, client_ = -1;
};

}  // namespace testutil
