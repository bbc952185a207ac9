// Handle flags: close-on-exec for descriptors the system keeps to itself,
// and the socket test that picks recv/send over read/write.

#include "msg/handle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "util/errors.h"

int noInheritHandle_(int* handle) {
    if (handle == nullptr) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    int flags = fcntl(*handle, F_GETFD);
    if (flags < 0 || fcntl(*handle, F_SETFD, flags | FD_CLOEXEC) < 0) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    return 0;
}

int isSocket_(int handle) {
    int type = 0;
    socklen_t len = sizeof type;
    int saved = errno;
    if (getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &len) < 0 && errno == ENOTSOCK) {
        errno = saved;
        return 0;
    }
    errno = saved;
    return 1;
}
