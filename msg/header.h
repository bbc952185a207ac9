// The message header in front of every request and reply, and the
// strict-checking switch that decides its size.
//
// On the wire the header is four big-endian 32-bit words, six in strict
// mode (the last being a check word over the others).  Both ends of a
// conversation must run in the same mode: the header sizes differ.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

// The protocol version this system speaks; every encoded header carries it.
enum { ZEB_PROTOCOL_VERSION = 34 };

struct ZEBHeader {
    int16_t opCode;      // request code, or reply code in a reply
    uint16_t refCode;    // requester's sequence number; 0 when no reply is matched
    uint8_t version;     // sender's protocol version (34 when this system encodes)
    uint8_t pktNum;      // flag bits owned by the message
    uint16_t reserved0;  // word owned by the message (ROQ_CLUST_INFO: shared-file checksum)
    int32_t length;      // body bytes behind the header
    int32_t reserved1;   // word owned by the message
    int32_t reserved2;   // strict mode only; carried unchanged
    int32_t checkSum;    // strict mode only; computed on encode, verified on decode
};

// Clears every field and sets the version to 34.  The caller then sets
// opCode (and refCode when it wants the reply matched).
void initZEBHeader_(ZEBHeader* hdr);

// 1 when the process runs in strict-checking mode: NQX_STRICT_CHECKING is
// "y" in any case, or, only when that row is unset, NQX_SECURE_COMM is.
// Decided on the first call and fixed for the life of the process.
int isStrictComm_();

// 24 in strict mode, else 16; decided once.
int getHdrSize_();

// Codes a header in the stream's direction; 1 or 0.  Encoding first sets
// hdr->version to 34 and, in strict mode, hdr->checkSum.  Decoding keeps the
// peer's version and, in strict mode, refuses a wrong check word (logged).
// The free direction does nothing.
int xdr_ZEBHeader(XDR* xdrs, ZEBHeader* hdr);
// Encodes the header into the getHdrSize_() bytes at buf, the bytes
// xdr_ZEBHeader's encode writes (it sets hdr->version, and in strict mode
// hdr->checkSum, as that does), without a stream: a reply whose body is
// already encoded needs only these.  The count written.
int putZEBHeader_(ZEBHeader* hdr, char* buf);
// Decodes the header held by the getHdrSize_() bytes at data into a fresh
// hdr, as xdr_ZEBHeader does; 1 or 0.
int decodeZEBHeader_(const char* data, ZEBHeader* hdr);

// The four normal-mode words of a header (W0..W3, host order).
void packZEBHeader_(const ZEBHeader* hdr, uint32_t words[4]);
// The strict-mode check word: (W1 ^ W3) | (W0 ^ W2 ^ W4), W4 = reserved2.
uint32_t zebHeaderCheckSum_(const ZEBHeader* hdr);
// Stores the check word into hdr->checkSum.
void setZEBHeaderCheckSum_(ZEBHeader* hdr);
// 1 when hdr->checkSum equals the check word of the other fields, else 0.
int testZEBHeaderCheckSum_(const ZEBHeader* hdr);

// Tests only: forget the strict decision so that the next call decides
// again from the parameter table.
void resetHeaderStateForTest_();
