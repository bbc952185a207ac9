// Address patterns and host lists: the small pattern language of the IP
// address sets that configuration values name (the cluster file's dynamic
// host address range, address filters), its validation and its matching,
// and the expansion of host lists written in the condensed bracket notation
// ("node[01-10]") into single names.
//
// A pattern list is a text of patterns separated by spaces (only its first
// 2047 characters count).  A pattern is an IPv4 pattern (at most 4
// "."-separated fields, also written with the prefix "::ffff:", which is
// dropped), an IPv6 pattern (at most 8 ":"-separated fields, 7 with an inner
// "::", which may appear once) or a single field.  A field is a value,
// "low-high", "low-*", "*-high" or "*"; decimal 0..255 for IPv4, hexadecimal
// 0..ffff for IPv6.  A pattern with fewer fields than the address matches
// on the fields it has ("10.1" matches 10.1.x.y).
//
// Thread-safety: main thread (expandIPv6Text_ answers in a static buffer;
// the classifiers lower-case their argument in place).
#pragma once

// Kinds of fields.
enum { ADDR_FIELD_DEC = 1, ADDR_FIELD_HEX = 2 };

// 1 when every pattern of the list is valid (a null list is valid); an
// invalid field or a pattern without fields, and a pattern with too many
// fields, are logged at LOG_ERR under "validateAddrRange"; a second "::"
// gives 0 without a message.
int validateAddrRange(const char* patterns);
// 1 when one pattern of the list matches the address text; a null list
// matches every address; an empty list, a null or empty address, or an
// address that is neither IPv4 nor IPv6 text matches nothing.
int matchAddrPatternList_(const char* patterns, const char* addr);
// 1 when the list holds a pattern usable for the family (2 IPv4; 23, or
// the system's AF_INET6, IPv6); 0 otherwise, also for null or empty lists.
int addrListHasFamily_(const char* patterns, int family);
// 1 when the address field's value lies in the pattern field's range;
// 0 for a bad value or bound or another kind.  With the LC_COMM debug
// class, logs its reasons at LOG_DEBUG3.
int compareAddrValues(const char* patField, const char* addrField, int kind);
// 1 when the field is valid for its kind: bounds of digits of the kind
// within 0..255 or 0..ffff, low not above high, "*" as a whole bound.
int isValidAddrField_(const char* field, int kind);
// 1 when the text contains "." and is not "::ffff:" followed by IPv4 text.
// Lower-cases the text in place.
int isV4Pattern_(char* text);
// 1 when the text is "::ffff:" followed by text that contains "." and is
// not itself of that form.  Lower-cases the text in place.
int isV4MappedText_(char* text);
// 1 when the text contains ":" and no ".".
int isIPv6Text_(const char* text);
// The text with "::" replaced by as many "0" groups as make eight groups
// ("fe80::1" gives "fe80:0:0:0:0:0:0:1"), in a static buffer that the next
// call overwrites; a text without "::" comes back unchanged.  Null for null.
const char* expandIPv6Text_(const char* text);

// Expands count host-list entries into *out: a malloc'ed array (count + 10
// slots at least, null after the last name) of malloc'ed names that the
// caller frees.  An entry without "[" is copied as it is (a null entry
// stays a null slot); an entry with "[" is read as bracket words, every one
// of which is expanded in the condensed notation.  Returns the number of
// slots filled; 0 with *out null for a count of 0 or a null array; -1 with
// *out null and nqerrno 3 (negative count or null out), 23 (no memory) or
// the condensed-name error, with the failing entry's index in *failedIndex
// and the parser's result code in *detail (each may be null).
int expandHostlist(char** entries, int count, char*** out, int* failedIndex, int* detail);
