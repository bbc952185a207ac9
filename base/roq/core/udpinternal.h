// What the files of the UDP dispatch share with each other and with no
// other file: taking one datagram through the gates to its handler
// (udpcodes.cc), the daemons' messages held for the take-over
// (udphold.cc), and what a dropped datagram or a failed receive costs
// (udpdrops.cc).  The
// other concerns of the dispatch have headers of their own: the byte
// chunks of queued datagrams (udpchunks.h), who a sender is
// (udpsender.h) and the flood guard (udpflood.h).  Main thread only.
#pragma once

#include <sys/socket.h>

#include <vector>

struct chanDgramIn;

namespace udppriv {

// One received datagram of cc bytes at buf from the sender; udpReqLocalAddr
// holds the address it came to.  validation, when given, is the master's
// word on the unknown sender of a datagram that waited for it.
void serveDgram(char* buf, int cc, struct sockaddr* fromAddr, const int* validation = nullptr);

// A datagram from a requester this slave does not know waits, whole, for
// the master's word on it, while the loop serves everyone else; a daemon's
// message waits so for the take-over.
struct heldDatagram {
    std::vector<char> bytes;
    sockaddr_storage from;
    sockaddr_storage local;
};

// Holds a daemon's message until the take-over; when the hold is full the
// message is dropped, and a line a minute for each sender says so.
[[gnu::cold]] void holdForTakeOverOrDrop(char* buf, int cc, struct sockaddr* fromAddr, int code);

// The level for a dropped datagram from this sender: LOG_WARNING at most
// once a minute per sender, LOG_DEBUG in between.
int dropLevel(const struct sockaddr* from);
// A datagram the channel could not take: shorter than a header, or longer
// than the buffer.
void logBadDatagram(const struct sockaddr* from, bool tooShort);
// A bad datagram of a batch, logged where a queued one would have been.
void dropBad(chanDgramIn& d);
// A failed receive: the datagram (or the report) is dropped, or the
// socket itself failed and the daemon re-executes.
void receiveFailed(int cc, const struct sockaddr* from);

// Each file's state as at start (resetUdpDispatch_).
void resetHeld_();
void resetDropLog_();

}  // namespace udppriv
