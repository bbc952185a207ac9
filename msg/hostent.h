// The resolver's older host-entry records (official name, aliases, address
// list): ordering by preferred subnet, deep copies into one caller buffer,
// and the small text helpers that go with them.  Nothing in the daemon
// calls these; other programs of the library do.
#pragma once

#include <netdb.h>

#include "msg/addrmask.h"

// Swaps the first IPv4 address that lies in a listed subnet to the front:
// 1 swapped (or already first), 2 none matched and there is one address,
// 0 none matched among several, 3 for a null pattern list or entry.
int orderHostentByMaskList_(struct hostent* entry, const preferredIpList* patterns);
// The same with the mask text (a null text counts as a null list).
int orderHostentByMask_(struct hostent* entry, const char* maskText);

// Deep copy of entry (name, aliases, addresses) into buffer (size bytes),
// with out's pointers into it.  0, or -1 when it does not fit.
int copyHostent_(struct hostent* out, char* buffer, int size, const struct hostent* entry);
// The resolver's entry for name, copied with copyHostent_; *result is out
// on success.  0, or -1 with *error: NO_RECOVERY for bad arguments or a
// buffer too small, else the resolver's h_errno value.
int getHostByNameCopy_(const char* name, struct hostent* out, char* buffer, int size,
                       struct hostent** result, int* error);
// The same, then ordered by a pattern list / by the mask text.
int getHostByNameCopyOrdered_(const char* name, struct hostent* out, char* buffer, int size,
                              struct hostent** result, int* error, const preferredIpList* patterns);
int getHostByNameCopyMasked_(const char* name, struct hostent* out, char* buffer, int size,
                             struct hostent** result, int* error, const char* maskText);
// The resolver's own (per-process, non-reentrant) entry by name or by
// address, ordered by a pattern list or by the mask text; null when the
// resolver has none.
struct hostent* getHostByNameOrdered_(const char* name, const preferredIpList* patterns);
struct hostent* getHostByAddrOrdered_(const void* addr, int len, int type,
                                      const preferredIpList* patterns);
struct hostent* getHostByNameMasked_(const char* name, const char* maskText);
struct hostent* getHostByAddrMasked_(const void* addr, int len, int type, const char* maskText);

// Copies text up to the first blank into buf (empty when that does not fit
// in size - 1 characters) and returns the rest after the blank; without a
// blank copies at most size - 1 characters and returns null.
const char* splitFirstWord_(const char* text, char* buf, int size);
// Copies text with its end mark to dst when *room allows, lowers *room and
// returns the position after it; null when it does not fit.
char* copyStringAdvance_(char* dst, const char* text, int* room);
// Sleeps n seconds.
void sleepSeconds_(int n);
