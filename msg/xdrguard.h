// The one "bytes remaining" guard of every record decoder, and the bounded
// string primitives built on it.
//
// A count or length read from the wire is checked against what the message
// really holds before anything is allocated or copied, so a short or hostile
// message fails its decoder quickly without large allocations.  All record
// decoders run over memory streams, whose remaining byte count is known.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

// Bytes left in a memory stream (decode: still to read; encode: still free).
unsigned xdrBytesLeft_(XDR* xdrs);

// When decoding: true when count is not negative and count elements of at
// least minBytesEach wire bytes each fit into what the stream has left.
// In the other directions: true when count is not negative.
bool xdrCountFits_(XDR* xdrs, int64_t count, unsigned minBytesEach);

// A string held inline in a character array of size bytes.  Decode clears
// the array first and refuses a string of size characters or more (no room
// for its terminator); encode refuses an unterminated array; free does
// nothing (the array is not the coder's to free).
int xdrCharArray_(XDR* xdrs, char* buf, unsigned size);

// A string held by pointer, of at most maxLen characters.  Decode allocates
// it when *sp is null (REQUIRES otherwise: *sp has room for maxLen + 1
// bytes); the length is checked against maxLen and the bytes left before any
// allocation.  Encode fails for a null string.  Free releases it and nulls
// the pointer.  On a failed decode nothing allocated here is left behind.
int xdrHeapString_(XDR* xdrs, char** sp, unsigned maxLen);
