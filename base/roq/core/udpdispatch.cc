// The UDP dispatch.  This first form receives the datagram and drops it,
// so that the socket does not stay readable; the header decoding, the
// gates and the request handlers join it with the request codes.
#include "base/roq/core/udpdispatch.h"

#include <sys/socket.h>

#include <cstring>

#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "msg/chan.h"

void processUdpMsg() {
    char small[64];
    char* buf = udpBuffer != nullptr ? udpBuffer : small;
    int size = udpBuffer != nullptr ? udpBufferSize : static_cast<int>(sizeof small);
    struct sockaddr_storage from;
    memset(&from, 0, sizeof from);
    (void)chanRcvDgramExt_(roqSock, buf, size, reinterpret_cast<struct sockaddr*>(&from), -1);
}
