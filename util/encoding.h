// Base64 (RFC 4648, standard alphabet, "=" padding) and the decoding of
// "\u" escapes into UTF-8.  Offered to the programs of the library; the
// daemon itself does not call them.  No state; any thread.
#pragma once

// The standard Base64 alphabet; the system layer's group coder shares it.
extern const char base64Alphabet_[];

// Encodes length bytes into out (outSize bytes), terminated.  The encoded
// length plus one, or -1 when out cannot hold a group of four characters, its
// terminator and one more byte before each group.
int base64Encode_(const unsigned char* bytes, int length, char* out, int outSize);
// Decodes text, ignoring blanks anywhere; "=" ends the data and must be
// correct padding.  The byte count, or -1 for a character outside the
// alphabet, bad padding, a group cut short or an output too small.  With a
// null out it only counts.
int base64Decode_(const char* text, unsigned char* out, int outSize);
// Replaces, in place, every "\u" and four hex digits by the UTF-8 bytes of
// that code point (0 as the pair 0xC0 0x80, so it never ends the text).
void decodeUnicodeEscapes_(char* text);
