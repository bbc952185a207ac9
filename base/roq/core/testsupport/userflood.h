// Tests only: a process of an ordinary user (nobody), forked from the
// caller and so in the caller's network namespace, that floods a daemon
// until it is ended, and says once when the flood is under way.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testutil {

class UserFlood {
  public:
    // flood runs in the child as nobody and does not return; it calls
    // underWay() once, when the caller may go on.
    explicit UserFlood(const std::function<void(const std::function<void()>& underWay)>& flood) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            flood([&] { (void)!write(ready[1], "x", 1); });
            _exit(0);
        }
        close(ready[1]);
        if (pid_ > 0)
            fd_ = ready[0];
        else
            close(ready[0]);
    }
    // The flood is ended with the object, whichever way the test left.
    ~UserFlood() {
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    UserFlood(const UserFlood&) = delete;
    UserFlood& operator=(const UserFlood&) = delete;

    // Waits until the flood is under way; false when the process ended, or
    // never started, first.
    bool underWay() {
        char x;
        return fd_ >= 0 && read(fd_, &x, 1) == 1;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace testutil
