// Socket test fixtures; see socktest.h.

#include "msg/testsupport/socktest.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/logger.h"

namespace socktest {

int loopbackListener(int backlog, struct sockaddr_in* at) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    memset(at, 0, sizeof *at);
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *at;
    if (l >= 0 && bind(l, reinterpret_cast<struct sockaddr*>(at), sizeof *at) == 0 &&
        listen(l, backlog) == 0 &&
        getsockname(l, reinterpret_cast<struct sockaddr*>(at), &len) == 0)
        return l;
    if (l >= 0)
        close(l);
    return -1;
}

TcpPair::TcpPair() {
    struct sockaddr_in sin;
    int l = loopbackListener(1, &sin);
    if (l < 0)
        abort();
    a = socket(AF_INET, SOCK_STREAM, 0);
    if (a < 0 || connect(a, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0)
        abort();
    b = accept(l, nullptr, nullptr);
    if (b < 0)
        abort();
    close(l);
}

TcpPair::~TcpPair() {
    if (a >= 0)
        close(a);
    if (b >= 0)
        close(b);
}

LogCapture::LogCapture() {
    nq_openlog("socktest", dir_.path().c_str(), 0, "LOG_DEBUG");
}

void LogCapture::giveTo(uid_t uid, gid_t gid) const {
    if (chown(dir_.path().c_str(), uid, gid) != 0)
        return;
    DIR* d = opendir(dir_.path().c_str());
    if (d == nullptr)
        return;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.' && chown(dir_.file(e->d_name).c_str(), uid, gid) != 0)
            break;
    closedir(d);
}

std::string LogCapture::text() const {
    std::string all;
    DIR* d = opendir(dir_.path().c_str());
    if (d == nullptr)
        return all;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir_.file(e->d_name));
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    closedir(d);
    return all;
}

}  // namespace socktest
