// The loop's system calls without the C library's cancellation wrappers.
// epoll_wait, recvmmsg and sendmsg are cancellation points: glibc brackets each call
// with the thread's cancellation state, which cost the daemon's loop about
// as much as the rest of a small request's receive and send together.  No
// thread of this program is ever cancelled, so the kernel is called
// directly; the results and errno are those of the library calls.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

inline ssize_t pfSendmsg(int fd, const struct msghdr* msg, int flags) {
    return static_cast<ssize_t>(syscall(SYS_sendmsg, fd, msg, flags));
}

inline int pfRecvmmsg(int fd, struct mmsghdr* msgs, unsigned n, int flags) {
    return static_cast<int>(
        syscall(SYS_recvmmsg, fd, msgs, n, flags, static_cast<struct timespec*>(nullptr)));
}

inline int pfEpollWait(int epfd, struct epoll_event* events, int n, int ms) {
    return static_cast<int>(syscall(SYS_epoll_wait, epfd, events, n, ms));
}
