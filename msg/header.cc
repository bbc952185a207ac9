// The message header: its fields, the wire words they pack into, and the
// strict-checking decision.  The decision is made once per process, on the
// first header coded or sized, because both ends of a conversation must
// agree on the header size for as long as they talk; a changed parameter
// takes effect in a new process.
#include "msg/header.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "util/logger.h"
#include "util/params.h"

namespace {

struct HeaderState {
    bool strictDecided = false;
    bool strict = false;
    int hdrSize = 0;
};

// Plain data at namespace scope: every header coded asks, and a static
// inside the function cost a guard check each time.
HeaderState headerState;

HeaderState& state() {
    return headerState;
}

uint32_t word0(const ZEBHeader* h) {
    return (static_cast<uint32_t>(static_cast<uint16_t>(h->opCode)) << 16) | h->refCode;
}

uint32_t word1(const ZEBHeader* h) {
    return (static_cast<uint32_t>(h->version) << 24) | (static_cast<uint32_t>(h->pktNum) << 16) |
           h->reserved0;
}

// Every request and every reply codes a header: where the stream lends
// its memory (an aligned memory stream does), the four words are moved at
// once instead of one stream call each.  The bytes are the same either
// way; a stream too short to lend them goes word by word and fails where
// it ends, as before.
bool putWords(XDR* xdrs, uint32_t (&w)[4]) {
    if (int32_t* p = XDR_INLINE(xdrs, 4 * BYTES_PER_XDR_UNIT)) {
        for (const uint32_t word : w)
            IXDR_PUT_U_INT32(p, word);
        return true;
    }
    for (uint32_t& word : w) {
        if (!xdr_u_int(xdrs, &word))
            return false;
    }
    return true;
}

bool getWords(XDR* xdrs, uint32_t (&w)[4]) {
    if (int32_t* p = XDR_INLINE(xdrs, 4 * BYTES_PER_XDR_UNIT)) {
        for (uint32_t& word : w)
            word = IXDR_GET_U_INT32(p);
        return true;
    }
    for (uint32_t& word : w) {
        if (!xdr_u_int(xdrs, &word))
            return false;
    }
    return true;
}

}  // namespace

void initZEBHeader_(ZEBHeader* hdr) {
    memset(hdr, 0, sizeof(*hdr));
    hdr->version = ZEB_PROTOCOL_VERSION;
}

int isStrictComm_() {
    HeaderState& s = state();
    if (s.strictDecided)
        return s.strict ? 1 : 0;
    const char* value = nqParamValue(NQP_NQX_STRICT_CHECKING);
    if (value == nullptr)
        value = nqParamValue(NQP_NQX_SECURE_COMM);
    s.strict = value != nullptr && strcasecmp(value, "y") == 0;
    if (logClass & LC_COMM) {
        nq_logmsg(LOG_DEBUG,
                  s.strict ? "NQX uses strict checking" : "NQX uses normal communication");
    }
    s.strictDecided = true;
    return s.strict ? 1 : 0;
}

int getHdrSize_() {
    HeaderState& s = state();
    if (s.hdrSize == 0)
        s.hdrSize = isStrictComm_() ? 24 : 16;
    return s.hdrSize;
}

void packZEBHeader_(const ZEBHeader* hdr, uint32_t words[4]) {
    words[0] = word0(hdr);
    words[1] = word1(hdr);
    words[2] = static_cast<uint32_t>(hdr->length);
    words[3] = static_cast<uint32_t>(hdr->reserved1);
}

uint32_t zebHeaderCheckSum_(const ZEBHeader* hdr) {
    uint32_t w[4];
    packZEBHeader_(hdr, w);
    uint32_t w4 = static_cast<uint32_t>(hdr->reserved2);
    // An OR of two XORs, as every peer computes it; not one XOR of all words.
    return (w[1] ^ w[3]) | (w[0] ^ w[2] ^ w4);
}

void setZEBHeaderCheckSum_(ZEBHeader* hdr) {
    hdr->checkSum = static_cast<int32_t>(zebHeaderCheckSum_(hdr));
}

int testZEBHeaderCheckSum_(const ZEBHeader* hdr) {
    return static_cast<uint32_t>(hdr->checkSum) == zebHeaderCheckSum_(hdr) ? 1 : 0;
}

int xdr_ZEBHeader(XDR* xdrs, ZEBHeader* hdr) {
    static const char fname[] = "xdr_ZEBHeader";
    if (xdrs->x_op == XDR_FREE)
        return 1;
    bool strict = isStrictComm_() != 0;
    uint32_t w[4];
    if (xdrs->x_op == XDR_ENCODE) {
        hdr->version = ZEB_PROTOCOL_VERSION;
        packZEBHeader_(hdr, w);
        if (!putWords(xdrs, w))
            return 0;
        if (strict) {
            setZEBHeaderCheckSum_(hdr);
            if (!xdr_int(xdrs, &hdr->reserved2) || !xdr_int(xdrs, &hdr->checkSum))
                return 0;
        }
        return 1;
    }
    if (!getWords(xdrs, w))
        return 0;
    hdr->opCode = static_cast<int16_t>(static_cast<uint16_t>(w[0] >> 16));
    hdr->refCode = static_cast<uint16_t>(w[0] & 0xFFFF);
    hdr->version = static_cast<uint8_t>(w[1] >> 24);
    hdr->pktNum = static_cast<uint8_t>((w[1] >> 16) & 0xFF);
    hdr->reserved0 = static_cast<uint16_t>(w[1] & 0xFFFF);
    hdr->length = static_cast<int32_t>(w[2]);
    hdr->reserved1 = static_cast<int32_t>(w[3]);
    if (logClass & LC_XDRVERSION) {
        nq_logmsg(LOG_DEBUG, "XDR Version of the operation(%d) is %d", hdr->opCode, hdr->version);
    }
    if (strict) {
        if (!xdr_int(xdrs, &hdr->reserved2) || !xdr_int(xdrs, &hdr->checkSum))
            return 0;
        if (!testZEBHeaderCheckSum_(hdr)) {
            nq_logmsg(LOG_ERR, "%s: Decode failed. Checksum validation failed.", fname);
            return 0;
        }
    }
    return 1;
}

int putZEBHeader_(ZEBHeader* hdr, char* buf) {
    hdr->version = ZEB_PROTOCOL_VERSION;
    uint32_t w[6];
    packZEBHeader_(hdr, w);
    int n = 4;
    if (isStrictComm_()) {
        setZEBHeaderCheckSum_(hdr);
        w[n++] = static_cast<uint32_t>(hdr->reserved2);
        w[n++] = static_cast<uint32_t>(hdr->checkSum);
    }
    for (int i = 0; i < n; i++) {
        const uint32_t be = htonl(w[i]);
        memcpy(buf + i * BYTES_PER_XDR_UNIT, &be, sizeof be);
    }
    return n * BYTES_PER_XDR_UNIT;
}

int decodeZEBHeader_(const char* data, ZEBHeader* hdr) {
    initZEBHeader_(hdr);
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(data), static_cast<u_int>(getHdrSize_()), XDR_DECODE);
    const int ok = xdr_ZEBHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    return ok;
}

void resetHeaderStateForTest_() {
    state() = HeaderState();
}
