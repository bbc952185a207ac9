// SHA-1 digest text: the digest of a byte string as 40 lower-case
// hexadecimal characters.  The VM provisioning module's keyed debug log uses
// it to recognise a message it has printed before.
//
// Thread-safety: the result lives in one static buffer; callers use it from
// one thread at a time and copy what they keep.
#pragma once

// The digest of the first length bytes of text, NUL-terminated, in a static
// buffer overwritten by the next call.  A null text or a negative length
// digests the empty message.
char* shaDigest(const char* text, int length);
