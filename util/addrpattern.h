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
