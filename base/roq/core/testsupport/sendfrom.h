// Tests only: one request to a daemon from a chosen sender (an address, a
// port class, root or nobody), over a datagram or a connection, and the
// answer as text.  Meant to run in the sender's network namespace, in a
// child (NsCluster::inNetnsText): an unprivileged sender drops to nobody
// for good.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "msg/header.h"
#include "msg/rec_hostinfo.h"
#include "msg/reqcode.h"
#include "tests/support/udpclient.h"

namespace testutil {

// A sender's port: RESERVED_PORT (the first free one of 1023 .. 512, which
// only root binds), ANY_PORT (one the kernel picks) or a port number (bound
// with SO_REUSEADDR, as anybody may bind a port nobody holds).
enum { RESERVED_PORT = -1, ANY_PORT = 0 };

enum class SendMode {
    // The answer, or silence once waitMs passed.
    kAwaitAnswer,
    // A datagram: after the request, a master-information request (the
    // marker, which the daemon answers to anyone) from the same sender,
    // which the daemon serves after the request; silence is proven once
    // the marker's answer is in, without waiting out waitMs.  Only for
    // requests the daemon answers, if at all, as it serves them.  The
    // daemons' port is never answered: from there the marker goes from
    // another port of the same address, a sender whose datagrams the
    // daemon serves in order with the request's when the address is
    // another host's.  Over a connection, which the daemon closes once it
    // has answered or refused, the end of the connection is the event.
    kMarkerAfter,
    // The request corked and padded to about 1 kB, so that the peer
    // acknowledges the FIN at once, and the socket closed without reading:
    // the answer is "0".
    kCloseAtOnce,
};

namespace sendfrom {

constexpr int kRequestRef = UdpClient::kRequestRef;
constexpr int kMarkerRef = UdpClient::kMarkerRef;

inline bool bindSender(int fd, const std::string& addr, int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (port >= 0) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    for (int reserved = 1023; reserved >= 512; reserved--) {
        a.sin_port = htons(static_cast<uint16_t>(reserved));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return true;
    }
    return false;
}

// The reference of a datagram that carries a header, else -1.
inline int refOf(const char* b, ssize_t n) {
    ZEBHeader h;
    if (n < getHdrSize_() || !decodeZEBHeader_(b, &h))
        return -1;
    return h.refCode;
}

// "code" of the answer's header; for a live reconfiguration also " " and
// the reply's message, when it has one.
inline std::string answerText(const std::vector<char>& in, int code) {
    ZEBHeader h;
    if (static_cast<int>(in.size()) < getHdrSize_() || !decodeZEBHeader_(in.data(), &h))
        return "-1";
    std::string text = std::to_string(h.opCode);
    if (code == ROQ_LIVE_CONF) {
        std::vector<char> b = in;
        XDR x;
        xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
        ZEBHeader hh;
        initZEBHeader_(&hh);
        liveConfReply reply = {};
        if (xdr_ZEBHeader(&x, &hh) && xdr_liveConfReply(&x, &reply, &hh)) {
            if (reply.message != nullptr && reply.message[0] != '\0')
                text += std::string(" ") + reply.message;
            XDR f;
            xdrmem_create(&f, nullptr, 0, XDR_FREE);
            xdr_liveConfReply(&f, &reply, &hh);
        }
        xdr_destroy(&x);
    }
    return text;
}

}  // namespace sendfrom

// Sends the request code with body from address from, port srcPort
// (above), as nobody when unprivileged, to the daemon at to:port, and
// waits at most waitMs in all.  The answer's text (sendfrom::answerText);
// "0" for silence or a connection closed unanswered; "-1" when the sender
// could not send.  Only an answer to the request counts: what the daemons
// send to their port of their own accord (announcements, questions to
// another cluster) carries no reference of ours.
inline std::string sendFrom(const std::string& from, int srcPort, bool unprivileged, bool tcp,
                            const std::string& to, int port, int code,
                            const std::vector<char>& body, int waitMs,
                            SendMode mode = SendMode::kAwaitAnswer) {
    if (unprivileged && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        return "-1";
    const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0 || !sendfrom::bindSender(fd, from, srcPort)) {
        if (fd >= 0)
            close(fd);
        return "-1";
    }
    const std::vector<char> msg = UdpClient::request(code, 34, body);
    sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
    auto* destAddr = reinterpret_cast<sockaddr*>(&dest);
    const auto deadline =
        std::chrono::steady_clock::now() + testutil::scaled(std::chrono::milliseconds(waitMs));
    auto left = [&] {
        return static_cast<int>(
            std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count()));
    };
    if (mode == SendMode::kCloseAtOnce) {
        std::vector<char> padded = msg;
        if (tcp) {
            const int on = 1, off = 0;
            padded.resize(std::max<size_t>(padded.size(), 1024), '\0');
            if (connect(fd, destAddr, sizeof dest) != 0) {
                close(fd);
                return "-1";
            }
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            send(fd, padded.data(), padded.size(), MSG_NOSIGNAL);
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        } else {
            sendto(fd, padded.data(), padded.size(), 0, destAddr, sizeof dest);
        }
        close(fd);
        return "0";
    }
    std::vector<char> in;
    if (tcp) {
        // Closed with a reset: no TIME_WAIT keeps the same port from the
        // next connection to the daemon.
        const linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (connect(fd, destAddr, sizeof dest) != 0) {
            close(fd);
            return "-1";
        }
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
            close(fd);
            return "0";
        }
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            char b[4096];
            ssize_t n;
            if (poll(&p, 1, left()) <= 0 || (n = recv(fd, b, sizeof b, 0)) <= 0)
                break;
            in.insert(in.end(), b, b + n);
        }
        close(fd);
        return in.empty() ? "0" : sendfrom::answerText(in, code);
    }
    sendto(fd, msg.data(), msg.size(), 0, destAddr, sizeof dest);
    // The marker's socket: the sender's own, but for the daemons' port.
    int markerFd = -1;
    if (mode == SendMode::kMarkerAfter) {
        markerFd = fd;
        if (srcPort == port) {
            markerFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (markerFd >= 0 && !sendfrom::bindSender(markerFd, from, ANY_PORT)) {
                close(markerFd);
                markerFd = -1;
            }
        }
        if (markerFd >= 0) {
            const std::vector<char> m =
                UdpClient::request(ROQ_GET_MASTINFO1, 34, {}, sendfrom::kMarkerRef);
            sendto(markerFd, m.data(), m.size(), 0, destAddr, sizeof dest);
        }
    }
    bool markerAnswered = false;
    pollfd p[2] = {{fd, POLLIN, 0}, {markerFd, POLLIN, 0}};
    const nfds_t count = markerFd >= 0 && markerFd != fd ? 2 : 1;
    while (in.empty() && !markerAnswered && poll(p, count, left()) > 0) {
        for (nfds_t i = 0; i < count && in.empty(); i++) {
            if ((p[i].revents & POLLIN) == 0)
                continue;
            char b[65536];
            const ssize_t n = recv(p[i].fd, b, sizeof b, MSG_DONTWAIT);
            const int ref = sendfrom::refOf(b, n);
            if (p[i].fd == fd && ref == sendfrom::kRequestRef)
                in.assign(b, b + n);
            else if (p[i].fd == markerFd && ref == sendfrom::kMarkerRef)
                markerAnswered = true;
        }
    }
    // The marker came back on another socket: whatever answered the
    // request was sent before it.
    if (markerAnswered && count == 2) {
        char b[65536];
        for (ssize_t n; in.empty() && (n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0;)
            if (sendfrom::refOf(b, n) == sendfrom::kRequestRef)
                in.assign(b, b + n);
    }
    if (markerFd >= 0 && markerFd != fd)
        close(markerFd);
    close(fd);
    return in.empty() ? "0" : sendfrom::answerText(in, code);
}

}  // namespace testutil
