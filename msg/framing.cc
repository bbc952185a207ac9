// Whole-message framing.  The body is encoded once, in its final place
// behind the header space, and the header goes in front afterwards with the
// length taken from the stream's position: no copy of the body is made.
#include "msg/framing.h"

#include <cstdlib>

#include <cstring>

#include "util/errors.h"
#include "util/logger.h"

namespace {

// Body and optional auth block behind position hs; leaves the stream at the
// end of the body and returns the end, or -1.
int64_t encodeBody(XDR* xdrs, void* body, ZEBHeader* hdr, xdrRecordFn coder, nqxAuth* auth,
                   int hs) {
    if (!xdr_setpos(xdrs, static_cast<u_int>(hs)))
        return -1;
    hdr->version = ZEB_PROTOCOL_VERSION;
    if (auth != nullptr && !xdr_nqxAuth(xdrs, auth, hdr))
        return -1;
    if (body != nullptr && (coder == nullptr || !coder(xdrs, body, hdr, nullptr)))
        return -1;
    return xdr_getpos(xdrs);
}

int placeHeader(XDR* xdrs, ZEBHeader* hdr, int flags, int hs, u_int end) {
    if (!(flags & ZEB_KEEP_LENGTH))
        hdr->length = static_cast<int32_t>(end - hs);
    if (!xdr_setpos(xdrs, 0) || !xdr_ZEBHeader(xdrs, hdr))
        return 0;
    return xdr_setpos(xdrs, end) ? 1 : 0;
}

}  // namespace

int xdr_encodeMsg_ZEB(XDR* xdrs, void* body, ZEBHeader* hdr, xdrRecordFn coder, int flags,
                      nqxAuth* auth) {
    int hs = getHdrSize_();
    int64_t end = encodeBody(xdrs, body, hdr, coder, auth, hs);
    if (end < 0)
        return 0;
    return placeHeader(xdrs, hdr, flags, hs, static_cast<u_int>(end));
}

int readDecodeHdr__(intptr_t chan, void* src, char* buf, zebIoFn reader, XDR* xdrs,
                    ZEBHeader* hdr) {
    static const char fname[] = "readDecodeHdr__";
    int hs = getHdrSize_();
    intptr_t handle = src != nullptr ? reinterpret_cast<intptr_t>(src) : chan;
    int got = reader(handle, buf, hs);
    if (got != hs) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG2, "%s: read only %d bytes", fname, got);
        nqerrno = NQE_MSG_SYS;
        return -2;
    }
    if (!xdr_ZEBHeader(xdrs, hdr)) {
        nqerrno = NQE_BAD_XDR;
        return -1;
    }
    return 0;
}

int readDecodeHdr_(intptr_t chan, char* buf, zebIoFn reader, XDR* xdrs, ZEBHeader* hdr) {
    return readDecodeHdr__(chan, nullptr, buf, reader, xdrs, hdr);
}

int writeEncodeHdr_(intptr_t handle, ZEBHeader* hdr, zebIoFn writer) {
    int hs = getHdrSize_();
    hdr->length = 0;
    char buf[24];
    if (!encodeHdrToBuf_(buf, hdr))
        return -1;
    if (writer(handle, buf, hs) != hs) {
        nqerrno = NQE_MSG_SYS;
        return -2;
    }
    return 0;
}

int readDecodeMsg_(intptr_t handle, char* buf, ZEBHeader* hdr, zebIoFn reader, XDR* xdrs,
                   void* body, xdrRecordFn coder, nqxAuth* auth) {
    // The length comes from the peer: it must fit the buffer under the
    // stream before a byte is read into it.
    if (hdr->length < 0 || static_cast<u_int>(hdr->length) > xdr_getpos(xdrs) + xdrs->x_handy) {
        nqerrno = NQE_BAD_XDR;
        return -1;
    }
    if (reader(handle, buf, hdr->length) != hdr->length) {
        nqerrno = NQE_MSG_SYS;
        return -2;
    }
    if (auth != nullptr && !xdr_nqxAuth(xdrs, auth, hdr)) {
        nqerrno = NQE_BAD_XDR;
        return -1;
    }
    if (body != nullptr && (coder == nullptr || !coder(xdrs, body, hdr, nullptr))) {
        // A failed read hands the caller nothing to free: the credential
        // the block decoded goes with it.
        if (auth != nullptr) {
            free(auth->cred);
            auth->cred = nullptr;
        }
        nqerrno = NQE_BAD_XDR;
        return -1;
    }
    return 0;
}

int writeEncodeMsg_(intptr_t handle, char* buf, int size, ZEBHeader* hdr, void* body,
                    zebIoFn writer, xdrRecordFn coder, int flags) {
    if (size < 0) {
        nqerrno = NQE_BAD_XDR;
        return -1;
    }
    int hs = getHdrSize_();
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(size), XDR_ENCODE);
    int64_t end = encodeBody(&xdrs, body, hdr, coder, nullptr, hs);
    int ok = end >= 0 && placeHeader(&xdrs, hdr, flags, hs, static_cast<u_int>(end));
    xdr_destroy(&xdrs);
    if (!ok) {
        nqerrno = NQE_BAD_XDR;
        return -1;
    }
    if (writer(handle, buf, static_cast<int>(end)) != end) {
        nqerrno = NQE_MSG_SYS;
        return -2;
    }
    return 0;
}

int encodeHdrToBuf_(char* dest, ZEBHeader* hdr) {
    int hs = getHdrSize_();
    char buf[24];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(hs), XDR_ENCODE);
    int ok = xdr_ZEBHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        nqerrno = NQE_BAD_XDR;
        return 0;
    }
    memcpy(dest, buf, static_cast<size_t>(hs));
    return 1;
}
