// Preferred addresses: the subnet patterns of ZEB_PREFERRED_IP_MASK
// ("address/bits" words) and the ordering of a host's address list so that
// an address in a preferred subnet, then the preferred family, comes first.
// The name-service cache and the hosts-file reader order every answer by
// subnet first, then by family.
//
// Address lists are the resolver's addrinfo chains; reordering relinks the
// elements, so a reordered list is still released with freeAddrinfo_ (or
// with whatever released it before).  None of these calls logs.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <vector>

// One parsed pattern: an IPv4 address and its prefix length.
struct preferredIpEntry {
    struct sockaddr_in addr;
    unsigned char bits;  // 0..32
};

// A parsed pattern list; made by parsePreferredIpMask_, released by
// freePreferredIpMask_.
struct preferredIpList {
    int count;                              // entries.size()
    std::vector<preferredIpEntry> entries;  // in the order of the text
};

/* Checking and parsing the mask text. */
// 0 when every word is valid (under 66 characters, "a.b.c.d/bits" with at
// least four dotted parts, bits all digits 0..32); a null text is valid,
// an empty one (no words) is not.  Else -1.
int checkPreferredIpMask_(const char* text);
// Builds the pattern list; invalid words are skipped and a word of 66
// characters or more ends the list.  A null text gives 0 and *list null.
// -1 for a null list pointer or no memory.
int parsePreferredIpMask_(const char* text, preferredIpList** list);
void freePreferredIpMask_(preferredIpList* list);
// 0 when the text has at least four "."-separated parts, else -1.
int hasFourDottedParts_(const char* text);
// 1 when the text is one or more decimal digits only, else 0 (null: 0).
int isAllDigits_(const char* text);
// Splits "address/bits" in place at the "/" (ending the address there) and
// checks the bits (digits, 0..32).  0, or -1 (no "/", bad bits).
int parseMaskBits_(char* word, int* bits);
// As parseMaskBits_, and parses the address as dotted IPv4 into entry.
int parseMaskWord_(char* word, preferredIpEntry* entry);

/* Subnet tests: 1 when a lies in the subnet of pattern with the prefix
 * length bits; 0 otherwise.  A prefix of 0 matches every address, one of
 * the full width or more compares the whole address. */
int ipv4PrefixMatch_(const struct in_addr* a, const struct in_addr* pattern, int bits);
int ipv6PrefixMatch_(const struct in6_addr* a, const struct in6_addr* pattern, int bits);
// The same on two list elements; elements of different families never match.
int addrinfoPrefixMatch_(const struct addrinfo* a, const struct addrinfo* pattern, int bits);

/* Ordering. */
// Moves element (which must be on *list) to the head of the list.
void moveAddrinfoToFront_(struct addrinfo* element, struct addrinfo** list);
// Moves the first address that lies in one of the mask's subnets to the
// front (the rest keeps its order).  1 when one was found, else 0.
int orderAddrsByMask_(struct addrinfo** list, const char* maskText);
// As orderAddrsByMask_ with a parsed list: 1 found, 2 none found in a
// one-element list, 0 none found, 3 for a null pattern list.
int orderAddrsByMaskList_(struct addrinfo** list, const preferredIpList* patterns);
// Preferred family first, then the other of IPv4 and IPv6, then the rest,
// each group in its old order; the first canonical name moves to the new
// head.  The family comes from isIPv4Usable_/isIPv6Usable_ and the flag.
void orderAddrsByFamily_(struct addrinfo** list, int preferIPv6);
// getaddrinfo, then ordering by the mask and by family.
int getAddrinfoOrdered_(const char* host, const char* service, const struct addrinfo* hints,
                        struct addrinfo** result, const char* maskText, int preferIPv6);
int getAddrinfoOrderedList_(const char* host, const char* service, const struct addrinfo* hints,
                            struct addrinfo** result, const preferredIpList* patterns,
                            int preferIPv6);
