// Tests only: a child process that runs as another user (group nobody)
// beside the test, with one socket to the test over which each side sends a
// byte at a time: the test says when the child may go on, the child tells
// what it holds or found.
//
//   testutil::UserChild user(65534, [&](int sock) {
//       ... as the user: connect, hold ...
//       char b = 0;
//       return testutil::tell(sock, 1) && testutil::hear(sock, &b) ? 0 : 1;
//   });
//   char b;
//   EXPECT_TRUE(user.hear(&b, 30000));
//   ...
//   EXPECT_TRUE(user.tell(1));
//   EXPECT_EQ(user.wait(), 0);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/testutil.h"

namespace testutil {

// The child's side: one byte to the test, and the test's next byte
// (waiting for it; false when the test closed its end).
inline bool tell(int sock, char b) {
    return ::send(sock, &b, 1, MSG_NOSIGNAL) == 1;
}
inline bool hear(int sock, char* b) {
    return ::read(sock, b, 1) == 1;
}

class UserChild {
  public:
    // body runs in the child as uid with its end of the socket; what it
    // returns is the child's exit status (2 when it cannot become uid).
    // With netns, the child first joins that named network namespace (as
    // only root may) and becomes uid there.
    UserChild(uid_t uid, const std::function<int(int sock)>& body, const std::string& netns = "") {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(pair[0]);
            if (!netns.empty()) {
                const int nsFd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
                if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0)
                    _exit(2);
            }
            if (setgid(65534) != 0 || setuid(uid) != 0)
                _exit(2);
            _exit(body(pair[1]));
        }
        close(pair[1]);
        if (pid_ > 0)
            sock_ = pair[0];
        else
            close(pair[0]);
    }
    ~UserChild() { wait(); }
    UserChild(const UserChild&) = delete;
    UserChild& operator=(const UserChild&) = delete;

    bool tell(char b) const { return sock_ >= 0 && testutil::tell(sock_, b); }
    // The child's next byte within waitMs; false when none came.
    bool hear(char* b, int waitMs) const {
        pollfd p = {sock_, POLLIN, 0};
        return sock_ >= 0 && poll(&p, 1, static_cast<int>(testutil::scaledMs(waitMs))) == 1 &&
               testutil::hear(sock_, b);
    }
    // The child's exit status, -1 when it did not exit by itself.  The
    // test's end is closed first: a child still waiting to hear goes on.
    int wait() {
        if (sock_ >= 0)
            close(sock_);
        sock_ = -1;
        if (pid_ > 0) {
            int status = 0;
            status_ =
                waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int sock_ = -1;
    int status_ = -1;
};

}  // namespace testutil
