// The small coders that every record coder shares, and the shape in which a
// record coder is handed to another function.
//
// A record coder is (stream, record, header[, handle]) -> 1 or 0; the
// stream's direction decides whether it encodes, decodes or frees.  The
// header gives the peer's protocol version to coders whose fields are
// version-gated.  Coders set no library error number.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/header.h"

// The generic shape of a record coder passed as an argument.
using xdrRecordFn = int (*)(XDR* xdrs, void* record, ZEBHeader* hdr, void* handle);

namespace xdrdetail {
template <typename T>
int callCoder(int (*f)(XDR*, T*), XDR* x, void* r, ZEBHeader*, void*) {
    return f(x, static_cast<T*>(r));
}
template <typename T>
int callCoder(int (*f)(XDR*, T*, ZEBHeader*), XDR* x, void* r, ZEBHeader* h, void*) {
    return f(x, static_cast<T*>(r), h);
}
template <typename T, typename H>
int callCoder(int (*f)(XDR*, T*, ZEBHeader*, H*), XDR* x, void* r, ZEBHeader* h, void* hd) {
    return f(x, static_cast<T*>(r), h, static_cast<H*>(hd));
}
}  // namespace xdrdetail

// xdrCoder_<&xdr_someRecord> is the generic form of a typed record coder.
template <auto F>
int xdrCoder_(XDR* xdrs, void* record, ZEBHeader* hdr, void* handle) {
    return xdrdetail::callCoder(F, xdrs, record, hdr, handle);
}

// The protocol version that gates a record's fields: the header's, or this
// system's own when no header is given.
inline int xdrPeerVersion_(const ZEBHeader* hdr) {
    return hdr != nullptr ? static_cast<int>(hdr->version) : static_cast<int>(ZEB_PROTOCOL_VERSION);
}

// Codes one element behind a 32-bit length word that counts itself and the
// element's bytes.  Decoding skips what the element holds beyond what the
// coder read (fields of newer peers) and refuses a length smaller than what
// the coder consumed.
int xdr_arrayElement(XDR* xdrs, void* element, ZEBHeader* hdr, xdrRecordFn coder, void* handle);

// count strings of at most maxLen (below 512) characters each.  Decode
// stores heap copies; a failure frees the copies made and fails.
int xdr_stringArray_(XDR* xdrs, char** array, int maxLen, int count);

// A 64-bit time as one 32-bit word.  Encode clamps a value above
// 2147483647 to it (logged, stored back); decode yields 0 to 4294967295.
int xdr_time_t(XDR* xdrs, int64_t* value);

// xdr_string, with the bytes of an encoded string of at most maxLen moved
// at once where the stream lends its memory (a small reply's only field):
// the same bytes and results as xdr_string in every direction.
int xdr_boundedString_(XDR* xdrs, char** sp, u_int maxLen);

// A string of any length held by pointer; decode allocates it; encoding a
// null string fails.
int xdr_var_string(XDR* xdrs, char** sp);
// As xdr_var_string, but a null string is encoded as "".
int xdr_replyMessage_(XDR* xdrs, char** sp);

// A string into a caller's buffer of size bytes; decode clears it first and
// refuses a string with no room for its terminator.
struct xdrSizedString {
    char* buf;
    int size;
};
int xdr_sizedString_(XDR* xdrs, xdrSizedString* str);

// A 16-bit port / 32-bit IPv4 address in network order as a counted byte
// array of 2 / 4 bytes (8 bytes on the wire each).  Decode refuses longer.
int xdr_portno(XDR* xdrs, uint16_t* port);
int xdr_ipaddr(XDR* xdrs, uint32_t* addr);

// Four consecutive 32-bit words.
int xdr_fourWords_(XDR* xdrs, uint32_t* words);
// A 64-bit value as its low word, then its high word.
int xdr_uint64Pair_(XDR* xdrs, uint64_t* value);
// A 32-bit int as a two-word 64-bit value, sign word first; decode saturates.
int xdr_int64Clamp_(XDR* xdrs, int32_t* value);

// An allocated opaque block: the length, then the block as a counted byte
// array.  Decode allocates; free releases.
struct lenData {
    int len;
    char* data;
};
int xdr_lenData_(XDR* xdrs, lenData* block);

// A counted byte array of at most 65 bytes (stored-password replies);
// decode allocates *data when null.
int xdr_passwdBlock_(XDR* xdrs, char** data, int* len);

int xdr_floatValue_(XDR* xdrs, float* value);

// A ticket text: the length, then that many bytes (at most 1250); the
// trailing word is not sent and is zeroed on decode.
enum { KTEXT_MAX = 1250 };
struct ktext {
    int length;
    unsigned char dat[KTEXT_MAX];
    int mbz;
};
int xdr_ktext(XDR* xdrs, ktext* text);

// Runs the coder over a free-direction stream, releasing what a decode
// allocated in the record.
void runXdrFree_(xdrRecordFn coder, void* record, ZEBHeader* hdr);

// Encoded-size estimate of a string for sizing send buffers: 4 for null,
// else (length + 7) rounded down to a multiple of 4.
int xdrStrSize_(const char* str);
