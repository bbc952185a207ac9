// The service manager's notify socket: path and abstract names, no manager,
// bad names and a manager that is gone.
#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/testutil.h"

using testutil::EnvVar;
using testutil::TempDir;

namespace {

// Binds a datagram socket at a path or, for a name starting with '@', at
// an abstract name.
int bindDgram(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@')
        a.sun_path[0] = '\0';
    else
        len += 1;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
    return fd;
}

std::string receive(int fd) {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, n) : std::string();
}

TEST(ServiceNotify, SendsOneDatagramToAPathOrAnAbstractName) {
    TempDir dir;
    std::string abstractName = "@roq-test-" + std::to_string(getpid());
    for (const std::string& name : {dir.file("notify"), abstractName}) {
        int fd = bindDgram(name);
        EnvVar notify("NOTIFY_SOCKET", name.c_str());
        EXPECT_EQ(pfServiceNotify("STOPPING=1"), 0) << name;
        EXPECT_EQ(receive(fd), "STOPPING=1");
        EXPECT_EQ(pfServiceNotify("READY=1\nSTATUS=running"), 0);
        EXPECT_EQ(receive(fd), "READY=1\nSTATUS=running");
        close(fd);
    }
}

TEST(ServiceNotify, NoManagerMeansNothingToDo) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        EnvVar notify("NOTIFY_SOCKET", value);
        EXPECT_EQ(pfServiceNotify("STOPPING=1"), 1);
    }
}

TEST(ServiceNotify, BadNamesAndMissingManagersFail) {
    TempDir dir;
    struct Case {
        std::string name;
        int err;
    } cases[] = {
        {"relative/notify", EINVAL},
        {"/" + std::string(200, 'x'), ENAMETOOLONG},
        {dir.file("missing"), ENOENT},
    };
    for (const Case& c : cases) {
        EnvVar notify("NOTIFY_SOCKET", c.name.c_str());
        errno = 0;
        EXPECT_EQ(pfServiceNotify("STOPPING=1"), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // A manager whose socket file stays but nobody reads it any more.
    std::string path = dir.file("gone");
    close(bindDgram(path));
    EnvVar notify("NOTIFY_SOCKET", path.c_str());
    EXPECT_EQ(pfServiceNotify("STOPPING=1"), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
