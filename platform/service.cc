// The service manager's notify protocol: one datagram of "KEY=value" lines
// to a Unix datagram socket whose name the manager puts in NOTIFY_SOCKET.
#include "platform/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

int pfServiceNotify(const char* state) {
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0')
        return 1;
    if (state == nullptr || (name[0] != '/' && name[0] != '@')) {
        errno = EINVAL;
        return -1;
    }

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(name);
    if (len >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, name, len);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';  // abstract name: no terminator counts
    socklen_t addrLen =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + (name[0] == '/'));

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    size_t size = strlen(state);
    ssize_t sent =
        sendto(fd, state, size, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr), addrLen);
    int saved = errno;
    close(fd);
    if (sent < 0 || static_cast<size_t>(sent) != size) {
        errno = sent < 0 ? saved : EMSGSIZE;
        return -1;
    }
    return 0;
}
