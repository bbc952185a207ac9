// The messaging layer's test hooks: the counts only tests read and the
// callback only tests register.  They live apart from the layer's headers
// so that those declare only what the daemon uses; each is defined beside
// the state it reads or sets, and compiled in always (none is on the
// request path).
#pragma once

#include <cstddef>

// How often the hosts file was read to index its addresses
// (msg/hostsfile.h).
unsigned ns_hostsAddrIndexBuilds_();

// The number of threads that own a signal pair now (msg/signals.h).
int ntSigThreadCount_();

// The names the registered-hosts table holds (msg/reghosts.h).
size_t regHostsCount();

// The host cache's refresh callback, which nothing in this system
// registers (null: none; msg/hostentcache.h).
void hostEntSetRefreshCallback_(int (*fn)(const char* name, int ttl));
