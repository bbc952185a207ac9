// callRoq_: one request to a daemon from start to end.  Numbers and frames
// the request, sends it over UDP or TCP as many times as the retry count
// allows, and turns the reply into a decoded record or a library error.
#include "msg/callroq.h"

#include <cstdlib>
#include <memory>

#include "msg/callroqstate.h"
#include "msg/framing.h"
#include "msg/reqcode.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

int roqChans_[ROQ_TARGET_COUNT] = {-1, -1, -1, -1};

void resetRoqChans_() {
    for (int& chan : roqChans_)
        chan = -1;
}

namespace {

using heapBuf = std::unique_ptr<char, decltype(&free)>;

heapBuf allocBuf(size_t size, const char* what) {
    heapBuf buf(static_cast<char*>(malloc(size)), &free);
    if (!buf) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", "callRoq_", "malloc", what);
        nqerrno = NQE_NO_MEM;
    }
    return buf;
}

void pauseBetweenTries() {
    if (logClass & (LC_TRACE | LC_COMM))
        nq_logmsg(LOG_DEBUG, "NQX daemon (ROQ) not responding ... still trying");
    millisleep_(1000);
}

// Decodes BODY (LEN bytes) into REPLY with CODER.
int decodeBody(const char* body, int len, void* reply, xdrRecordFn coder, ZEBHeader* hdr) {
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(body), static_cast<u_int>(len > 0 ? len : 0),
                  XDR_DECODE);
    int ok = coder(&xdrs, reply, hdr, nullptr);
    xdr_destroy(&xdrs);
    return ok;
}

}  // namespace

int callRoq_(int code, void* request, xdrRecordFn requestXdr, roqSizeFn sizeFn, void* reply,
             xdrRecordFn replyXdr, const char* host, int options, ZEBHeader* replyHeaderOut) {
    roqClientState& c = roqClient();
    long long want = ROQ_SEND_BUF_SIZE;
    if (sizeFn != nullptr) {
        int need = sizeFn(request);
        want = static_cast<long long>(need > 0 ? need : 0) + ROQ_SEND_BUF_EXTRA;
    }
    if (want > 0x7fffffffLL) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    heapBuf sbuf = allocBuf(static_cast<size_t>(want), "sbuf");
    if (!sbuf)
        return -1;
    heapBuf rbuf = allocBuf(ROQ_RECV_BUF_SIZE, "rbuf");
    if (!rbuf)
        return -1;
    nqerrnoSub = 0;

    if (roqFirstCallSetup() != 0)
        return -1;

    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(code);
    hdr.refCode = nextReqSeqNo_();
    XDR xdrs;
    xdrmem_create(&xdrs, sbuf.get(), static_cast<u_int>(want), XDR_ENCODE);
    bool withBody = request != nullptr && requestXdr != nullptr;
    int encoded = xdr_encodeMsg_ZEB(&xdrs, withBody ? request : nullptr, &hdr,
                                    withBody ? requestXdr : nullptr, 0, nullptr);
    int slen = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!encoded) {
        nqerrno = NQE_BAD_XDR;
        return -1;
    }

    if (roqCallWithTcp() || ((options & ROQ_OPT_TCP_NAMED) && host != nullptr))
        options |= ROQ_OPT_TCP;
    int tries = c.inTcpLoop > 0 ? 1 : getRetryNum();
    ZEBHeader replyHdr;
    initZEBHeader_(&replyHdr);
    heapBuf tcpBody(nullptr, &free);
    const char* body = nullptr;
    int bodyLen = 0;
    int rc = -1;

    if (options & ROQ_OPT_TCP) {
        const char* tcpHost = roqCallWithTcp() || (options & ROQ_OPT_TCP_NAMED) ? host : nullptr;
        c.inTcpLoop++;
        for (int i = 0; i < tries; i++) {
            if (i > 0)
                pauseBetweenTries();
            char* got = nullptr;
            rc = callRoqTcp_(sbuf.get(), &got, slen, &replyHdr, options, tcpHost);
            if (rc == 0) {
                tcpBody.reset(got);
                break;
            }
        }
        c.inTcpLoop--;
        if (rc != 0)
            return -1;
        body = tcpBody.get();
        bodyLen = replyHdr.length;
    } else {
        int rlen = 0;
        for (int i = 0; i < tries; i++) {
            if (i > 0)
                pauseBetweenTries();
            rc = callRoqUdp_(sbuf.get(), rbuf.get(), slen, ROQ_RECV_BUF_SIZE, &rlen, &hdr, host,
                             options);
            if (rc != 0 && nqParamValue(NQP_NQX_SERVER_HOSTS) != nullptr && code != ROQ_LOAD_REQ &&
                host == nullptr && (nqerrno == NQE_MASTER_LOCATE || nqerrno == NQE_SLAVE_NOT_READY))
                rc = callRoqServerHosts(sbuf.get(), rbuf.get(), slen, ROQ_RECV_BUF_SIZE, &rlen,
                                        &hdr, host, options);
            if (rc == 0)
                break;
        }
        if (rc != 0)
            return -1;
        if (options & ROQ_OPT_SEND_ONLY)
            return 0;
        xdrmem_create(&xdrs, rbuf.get(), static_cast<u_int>(rlen), XDR_DECODE);
        int ok = xdr_ZEBHeader(&xdrs, &replyHdr);
        xdr_destroy(&xdrs);
        if (!ok) {
            nqerrno = NQE_BAD_XDR;
            return -1;
        }
        int hs = getHdrSize_();
        body = rbuf.get() + hs;
        bodyLen = rlen - hs;
    }

    if (replyHdr.opCode != ROQE_NO_ERR) {
        roqReplyToErrno_(replyHdr.opCode);
        return -1;
    }
    if (reply != nullptr && replyXdr != nullptr &&
        !decodeBody(body, bodyLen, reply, replyXdr, &replyHdr)) {
        nqerrno = NQE_BAD_XDR;
        return -1;
    }
    if (replyHeaderOut != nullptr)
        *replyHeaderOut = replyHdr;
    return 0;
}

int callRoqSimple_(int code, void* request, xdrRecordFn requestXdr, void* reply,
                   xdrRecordFn replyXdr, const char* host, int options, ZEBHeader* replyHeaderOut) {
    return callRoq_(code, request, requestXdr, nullptr, reply, replyXdr, host, options,
                    replyHeaderOut);
}

int callRoqTcpSimple_(int code, void* request, xdrRecordFn requestXdr, void* reply,
                      xdrRecordFn replyXdr, const char* host, int options,
                      ZEBHeader* replyHeaderOut) {
    return callRoq_(code, request, requestXdr, nullptr, reply, replyXdr, host,
                    options | ROQ_OPT_TCP, replyHeaderOut);
}

int pingRoq_(const char* host) {
    return callRoqSimple_(ROQ_PING, nullptr, nullptr, nullptr, nullptr, host, 0, nullptr);
}
