// Tests only: a bound Unix datagram socket standing in for the service
// manager's notify socket, so that the reports a daemon sends can be read
// back in order.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace testutil {

struct NotifySocket {
    TempDir dir;
    std::string path = dir.file("notify");
    int fd = -1;

    NotifySocket() {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    }
    ~NotifySocket() { close(fd); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next datagram, or "" when none is waiting.
    std::string next() {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Every datagram waiting now, in order.
    std::vector<std::string> messages() {
        std::vector<std::string> all;
        for (std::string m = next(); !m.empty(); m = next())
            all.push_back(m);
        return all;
    }
};

}  // namespace testutil
