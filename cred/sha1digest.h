// SHA-1 digest text: the digest of a byte string as 40 lower-case
// hexadecimal characters.  The VM provisioning module's keyed debug log uses
// it to recognise a message it has printed before.  Random bytes: the
// chaining vectors of the password cipher's sealing.
//
// Thread-safety: the digest lives in one static buffer; callers use it from
// one thread at a time and copy what they keep.  randomBytes keeps no state.
#pragma once

#include <cstddef>

// The digest of the first length bytes of text, NUL-terminated, in a static
// buffer overwritten by the next call.  A null text or a negative length
// digests the empty message.
char* shaDigest(const char* text, int length);

// Fills buffer with count bytes from the kernel's generator (getrandom(2)).
// The count written: count, or fewer only if the generator fails.
int randomBytes(void* buffer, int count);
