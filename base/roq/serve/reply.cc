// The reply path of the daemon core's handlers and errorBack.
#include "base/roq/serve/reply.h"

#include <netdb.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/tcpreply.h"
#include "base/roq/serve/udpqueue.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/framing.h"
#include "msg/nsreverse.h"
#include "msg/reqcode.h"
#include "util/logger.h"
#include "util/ratelog.h"

const char* addrText(const struct sockaddr* addr, char* buf, int size) {
    const char* t = addr != nullptr ? sockaddr_ntop(addr, buf, size, 0) : nullptr;
    return t != nullptr ? t : "<unknown>";
}

const char* addrName(const struct sockaddr* a, char* buf, size_t size) {
    if (a == nullptr ||
        getnameinfo(a, a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), buf,
                    static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) != 0)
        snprintf(buf, size, "%s", "<unknown>");
    return buf;
}

void logInvalidRequest(int code, const struct sockaddr* from) {
    char name[256];
    char text[80];
    static senderLogGate gate;
    const std::string who = addrText(from, text, sizeof text);
    int held = 0;
    if (!gate.allow(who, &held))
        return;
    const char* host = from != nullptr ? peerNameOffLoop(from, name, sizeof name) : nullptr;
    nq_logmsg(LOG_ERR, "Request <%d> received from host<%s> %s is not valid", code,
              host != nullptr ? host : "unknown", who.c_str());
    senderLogGate::logHeld("logInvalidRequest", who, held);
}

bool replyFailureMayLog(const char* fname, const char* line, const struct sockaddr* to) {
    const int savedErrno = errno;
    static senderLogGate gate;
    char text[80];
    const std::string who = addrText(to, text, sizeof text);
    // Forged sources the daemon cannot reach fail every reply to them: the
    // cluster's own hosts (known by address, with no look-up) have a share
    // of their own, so that a spread of such senders never hides a peer's
    // failure.
    const bool host =
        to != nullptr && myClusterPtr != nullptr && hostAddrMapFind(myClusterPtr, to) != nullptr;
    const char* name = fname != nullptr ? fname : "";
    const std::string kind = std::string(name) + (host ? " (host) " : " ") + line;
    int held = 0;
    const bool allowed = gate.allow(who + " " + kind, &held, kind, name);
    if (allowed)
        senderLogGate::logHeld(name, who, held);
    errno = savedErrno;
    return allowed;
}

namespace {

// A reply buffer of its own, unmapped when the reply has gone.
class replyMapping {
  public:
    replyMapping() = default;
    replyMapping(const replyMapping&) = delete;
    replyMapping& operator=(const replyMapping&) = delete;
    ~replyMapping() {
        if (p_ != nullptr)
            munmap(p_, n_);
    }
    char* map(size_t n) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        p_ = p;
        n_ = n;
        return static_cast<char*>(p);
    }

  private:
    void* p_ = nullptr;
    size_t n_ = 0;
};

uint16_t portOfPeer(const struct sockaddr* a) {
    if (a == nullptr)
        return 0;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(a)->sin_port;
    if (a->sa_family == AF_INET6)
        return reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_port;
    return 0;
}

// Replies share their codes with requests: an error or refusal sent as a
// datagram to the daemons' port would be taken as a request there and
// answered again, so it is never sent (a success still is: a peer daemon's
// request gets its answer).  True when the reply must not go.
bool toDaemonsPort(const struct sockaddr* from, int chan) {
    return chan < 0 && roqPort != 0 && portOfPeer(from) == roqPort;
}

bool errorToDaemonsPort(const char* fname, const struct sockaddr* from, int replyCode, int chan) {
    if (replyCode == ROQE_NO_ERR || !toDaemonsPort(from, chan))
        return false;
    if (logClass & (LC_TRACE | LC_COMM)) {
        char text[80];
        nq_logmsg(LOG_DEBUG, "%s: no reply %d to %s: it is the daemons' port", fname, replyCode,
                  addrText(from, text, sizeof text));
    }
    return true;
}

// The reply code of encoded reply bytes (their header's opCode); 0 when
// they do not start with a header.
int replyCodeOf(const char* data, int len) {
    if (data == nullptr || len < getHdrSize_())
        return 0;
    ZEBHeader hdr;
    return decodeZEBHeader_(data, &hdr) ? hdr.opCode : 0;
}

// The reply path's own line about a failed send, told from the lines its
// callers add under the same name.
constexpr char kReplyPathLine[] = "reply path";

}  // namespace

int sendDgramReply(const char* data, int len, const struct sockaddr* to) {
    if (udpQueueEnabled)
        return udpQueueSendReply(data, len, to);
    return chanSendDgramFrom_(roqSock, data, len, to,
                              reinterpret_cast<const struct sockaddr*>(&udpReqLocalAddr));
}

namespace {

// Every reply leaves through here: on the channel (chan >= 0, queued for
// the loop to send) or as a datagram, counted under the request's code (a
// code out of range is logged instead).  An error reply bound for the
// daemons' port is dropped here, whoever built it.  0 or -1.
int deliverReply(const char* fname, const char* data, int len, const struct sockaddr* from,
                 const ZEBHeader* reqHdr, int chan) {
    if (chan >= 0)
        return tcpQueueReply(chan, data, len);
    // Only a reply bound for the daemons' port has its code read back.
    if (toDaemonsPort(from, chan) && errorToDaemonsPort(fname, from, replyCodeOf(data, len), chan))
        return 0;
    const int code = reqHdr->opCode;
    if (code >= 1 && code < IO_CODES)
        countReply(code);
    else
        logInvalidRequest(code, from);
    return sendDgramReply(data, len, from);
}

}  // namespace

int sendReply(const char* fname, const char* data, int len, const struct sockaddr* from,
              const ZEBHeader* reqHdr, int chan) {
    const char* routine = chan >= 0         ? "chanWrite_"
                          : udpQueueEnabled ? "udpQueueSendReply"
                                            : "chanSendDgramExt_";
    if (deliverReply(fname, data, len, from, reqHdr, chan) < 0) {
        if (!replyFailureMayLog(fname, kReplyPathLine, from))
            return -1;
        char text[80];
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, routine,
                  addrText(from, text, sizeof text));
        return -1;
    }
    return 0;
}

int replyMsg(const char* fname, const struct sockaddr* from, const ZEBHeader* reqHdr, int chan,
             int replyCode, void* body, xdrRecordFn coder, int bufSize) {
    // deliverReply drops it as well; not encoding it saves the work.
    if (errorToDaemonsPort(fname, from, replyCode, chan))
        return 0;
    // Not zero-filled: the coder writes every byte up to the length sent,
    // and clearing 16 KB for a reply of a few words cost more than the
    // reply.  A small reply (a ping's) is built on the stack: a heap block
    // of a few kB per request made the allocator sweep its free lists.
    // A larger one is built in a buffer kept across requests (main thread
    // only), up to the size of the common large replies (the full load
    // query of a thousand hosts asks for about 125 kB): a fresh block for
    // each was a good share of such a query's cost.  A reply larger still
    // (the full load query of a cluster of many thousands) gets a mapping
    // of its own that goes back to the system once the reply has gone
    // (what the socket did not take is copied to the channel's queue):
    // kept, or freed into the heap, which the daemon does not trim, it
    // stayed resident for the rest of the daemon's life.
    const size_t size = static_cast<size_t>(bufSize > 0 ? bufSize : 16384);
    alignas(8) char small[4096];
    static std::unique_ptr<char[]> kept;
    static size_t keptSize = 0;
    replyMapping big;
    char* buf = small;
    if (size > sizeof small && size <= keptSize) {
        buf = kept.get();
    } else if (size > sizeof small && size <= kReplyKeptMax) {
        std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
        if (grown == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return -1;
        }
        kept = std::move(grown);
        keptSize = size;
        buf = kept.get();
    } else if (size > sizeof small) {
        buf = big.map(size);
        if (buf == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "mmap");
            return -1;
        }
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(replyCode);
    hdr.refCode = reqHdr->refCode;
    const bool withBody = body != nullptr && coder != nullptr;
    int ok = withBody ? xdr_encodeMsg_ZEB(&xdrs, body, &hdr, coder, 0, nullptr)
                      : xdr_ZEBHeader(&xdrs, &hdr);
    if (!ok) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname,
                  withBody ? "xdr_encodeMsg_ZEB" : "xdr_ZEBHeader");
        xdr_destroy(&xdrs);
        return -2;
    }
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return sendReply(fname, buf, len, from, reqHdr, chan);
}

int replyEncodedBody(const char* fname, const struct sockaddr* from, const ZEBHeader* reqHdr,
                     int chan, char* buf, int bodyLen) {
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQE_NO_ERR;
    hdr.refCode = reqHdr->refCode;
    hdr.version = ZEB_PROTOCOL_VERSION;
    hdr.length = bodyLen;
    // The header's few words straight into their place: a stream set up
    // for them cost more than the words.
    const int hs = putZEBHeader_(&hdr, buf);
    return sendReply(fname, buf, hs + bodyLen, from, reqHdr, chan);
}

int encodeReplyHeader(const char* fname, const ZEBHeader* reqHdr, int replyCode, char* buf,
                      int size) {
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(replyCode);
    hdr.refCode = reqHdr->refCode;
    const bool ok = xdr_ZEBHeader(&xdrs, &hdr);
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_ZEBHeader");
        return -1;
    }
    return len;
}

void errorBack(const struct sockaddr* from, const ZEBHeader* reqHdr, int replyCode, int chan) {
    static const char fname[] = "errorBack()";
    char buf[4096];
    const int len = encodeReplyHeader(fname, reqHdr, replyCode, buf, sizeof buf);
    if (len < 0)
        return;
    if (deliverReply(fname, buf, len, from, reqHdr, chan) < 0 &&
        replyFailureMayLog(fname, kReplyPathLine, from))
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "chanSendDgramExt_/chanWrite_",
                  roqSock);
}
