// Channel test fixtures; see chantest.h.

#include "msg/testsupport/chantest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "msg/framing.h"
#include "msg/header.h"

namespace chantest {

std::string hdrBytes(int opCode, int length) {
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(opCode);
    hdr.length = length;
    char buf[24];
    if (!encodeHdrToBuf_(buf, &hdr))
        abort();
    return std::string(buf, static_cast<size_t>(getHdrSize_()));
}

int localPort(int sock) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return -1;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
}

struct sockaddr_storage loopback(int family, int port) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin->sin_port = htons(static_cast<uint16_t>(port));
    } else {
        auto* six = reinterpret_cast<struct sockaddr_in6*>(&ss);
        six->sin6_family = AF_INET6;
        six->sin6_addr = in6addr_loopback;
        six->sin6_port = htons(static_cast<uint16_t>(port));
    }
    return ss;
}

int rawConnect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_storage ss = loopback(AF_INET, port);
    if (s < 0 || connect(s, sa(ss), sizeof(struct sockaddr_in)) != 0)
        abort();
    return s;
}

void put(int sock, const std::string& text) {
    if (send(sock, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        abort();
}

QueuedPair::QueuedPair() {
    listener = chanServSocketExt_(SOCK_STREAM, 0, 5, 0);
    if (listener < 0)
        abort();
    port = localPort(chanSock_(listener));
    peer = rawConnect(port);
    chan = chanAcceptExt_(listener, nullptr);
    if (chan < 0)
        abort();
}

QueuedPair::~QueuedPair() {
    if (peer >= 0)
        close(peer);
}

Wait::Wait() : in(std::make_unique<chanSelectSets>()), out(std::make_unique<chanReadySets>()) {
    sockSetZero(&in->rset);
    sockSetZero(&out->rset);
    sockSetZero(&out->wset);
    sockSetZero(&out->eset);
}

int Wait::run(int ms, sockSet* drain, int widthFlag) {
    sockSetZero(&in->rset);
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return chanSelect_(widthFlag, in.get(), out.get(), drain, &tv);
}

}  // namespace chantest
