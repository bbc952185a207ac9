// A child started without a copy of the caller's image: its output and
// errors come through the pipe, in the working directory asked for, with
// no descriptor of the caller's beyond the standard three; a program that
// cannot be run is told as an errno.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Everything the child writes, until its end of the pipe closes.
std::string drain(int fd) {
    std::string text;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

TEST(SpawnWithOutput, OutputErrorsDirectoryAndDescriptorsAreTheChildsOwn) {
    // A descriptor of ours without close-on-exec must not reach the child.
    const int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    const std::string script =
        "echo out; echo err >&2; pwd; ls /proc/self/fd | wc -l; "
        "read x || echo eof; exit 3";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = -1;
    int out = -1;
    ASSERT_EQ(pfSpawnWithOutput("/bin/sh", argv, nullptr, "/tmp", &pid, &out), 0);
    EXPECT_NE(fcntl(out, F_GETFL) & O_NONBLOCK, 0);
    const std::string text = drain(out);
    close(out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(leak);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // ls's own directory descriptor is the fourth.
    EXPECT_EQ(text, "out\nerr\n/tmp\n4\neof\n");
}

TEST(SpawnWithOutput, AProgramThatCannotRunOrADirectoryThatIsNotThereIsAnErrno) {
    char* argv[] = {const_cast<char*>("none"), nullptr};
    pid_t pid = -1;
    int out = -1;
    EXPECT_EQ(pfSpawnWithOutput("/nonexistent/none", argv, nullptr, nullptr, &pid, &out), ENOENT);
    char* sh[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                  nullptr};
    EXPECT_EQ(pfSpawnWithOutput("/bin/sh", sh, nullptr, "/nonexistent", &pid, &out), ENOENT);
}

}  // namespace
