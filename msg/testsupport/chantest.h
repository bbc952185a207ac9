// Fixtures of the channel tests: encoded headers, loopback addresses, a
// queued channel with a raw socket as its peer, and one wait.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include "msg/chan.h"

namespace chantest {

// The bytes of a message header with the code and body length.
std::string hdrBytes(int opCode, int length);
// The local port of a socket, host order; -1 when unknown.
int localPort(int sock);
// A loopback address (127.0.0.1 or ::1) with a port in host order.
struct sockaddr_storage loopback(int family, int port);
inline const struct sockaddr* sa(const struct sockaddr_storage& ss) {
    return reinterpret_cast<const struct sockaddr*>(&ss);
}
// A stream socket connected to 127.0.0.1:port; aborts on failure.
int rawConnect(int port);
// Writes all of text to a socket; aborts on failure.
void put(int sock, const std::string& text);

// A listening channel with one accepted, queued channel; peer is the raw
// socket at the other end (closed when the object goes).
struct QueuedPair {
    QueuedPair();
    ~QueuedPair();
    QueuedPair(const QueuedPair&) = delete;
    QueuedPair& operator=(const QueuedPair&) = delete;
    int listener = -1;
    int port = 0;
    int chan = -1;
    int peer = -1;
};

// The selection and ready sets of one wait, on the heap (they are large).
struct Wait {
    Wait();
    // chanSelect_ with a time-out in milliseconds; the result.
    int run(int ms, sockSet* drain = nullptr, int widthFlag = 0);
    bool ready(int chan) const { return sockSetHas(&out->rset, chan) != 0; }
    bool writable(int chan) const { return sockSetHas(&out->wset, chan) != 0; }
    bool failed(int chan) const { return sockSetHas(&out->eset, chan) != 0; }
    std::unique_ptr<chanSelectSets> in;
    std::unique_ptr<chanReadySets> out;
};

}  // namespace chantest
