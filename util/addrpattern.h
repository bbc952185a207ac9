// Address patterns and host lists.
//
// Address patterns: the small language of IPv4 and IPv6 address sets used
// by the cluster file's dynamic host address range.  A pattern list is a
// text of patterns separated by spaces; a pattern is an IPv4 pattern (at
// most 4 "."-separated fields, also written with the prefix "::ffff:"), an
// IPv6 pattern (at most 8 ":"-separated fields, 7 with an inner "::", which
// may appear once) or a single field.  A field is a value, "low-high",
// "low-*", "*-high" or "*"; decimal 0..255 for IPv4, hexadecimal 0..ffff
// otherwise.
//
// Thread-safety: pure functions; any thread.
#pragma once

// 1 when every pattern of the list is valid (a null list is valid); an
// invalid pattern is logged at LOG_ERR under "validateAddrRange".  Lists
// longer than 2047 characters are considered only up to that length.
int validateAddrRange(const char* patterns);
// 1 when the field is valid for its kind (1 decimal, 2 hexadecimal).
int isValidAddrField_(const char* field, int kind);

// Host lists in the condensed bracket notation ("node[01-10]").  For now
// plain names are copied and a bracket entry is refused (nqerrno
// NQE_COND_BAD_SPEC) until the condensed-name parser completes it here.
// Expands count entries into *out: a malloc'ed array (count + 10 slots at
// least) of malloc'ed names, the caller's to free; a null entry stays null.
// The number of names; 0 with *out null for a count of 0 or a null array;
// -1 with *out null, nqerrno 3 (negative count), 23 (no memory) or a
// condensed-name error with the failing entry's index in *failedIndex and
// the parser's detail code in *detail (each may be null).
int expandHostlist(char** entries, int count, char*** out, int* failedIndex, int* detail);
