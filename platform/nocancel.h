// The loop's system calls without the C library's cancellation wrappers.
// epoll_wait, recvmsg, recvmmsg and sendmsg are cancellation points: glibc
// brackets each call with the thread's cancellation state, which cost the
// daemon's loop about as much as the rest of a small request's receive and
// send together.  No thread of this program is ever cancelled, so the
// kernel is called directly; the results and errno are those of the
// library calls.
#pragma once

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

inline ssize_t pfSendmsg(int fd, const struct msghdr* msg, int flags) {
    return static_cast<ssize_t>(syscall(SYS_sendmsg, fd, msg, flags));
}

inline ssize_t pfRecvmsg(int fd, struct msghdr* msg, int flags) {
    return static_cast<ssize_t>(syscall(SYS_recvmsg, fd, msg, flags));
}

inline int pfRecvmmsg(int fd, struct mmsghdr* msgs, unsigned n, int flags) {
    return static_cast<int>(
        syscall(SYS_recvmmsg, fd, msgs, n, flags, static_cast<struct timespec*>(nullptr)));
}

// epoll_pwait without a mask is epoll_wait, and every architecture has it
// (some have no epoll_wait call of their own).
inline int pfEpollWait(int epfd, struct epoll_event* events, int n, int ms) {
    return static_cast<int>(syscall(SYS_epoll_pwait, epfd, events, n, ms,
                                    static_cast<const sigset_t*>(nullptr), size_t{0}));
}
