// Reverse name lookups: the host name of a peer's socket address.  A name
// that the reverse answer gives is handed out only when a forward lookup of
// that name holds the address again, so a peer that controls its reverse
// record cannot claim another host's name.
#pragma once

#include <sys/socket.h>

#include <cstddef>

struct addrinfo;

// The host name of an address into buf (cut to size - 1 characters): the
// local host's official name for a loopback address, else the canonical
// name of the forward answer of the name found.  buf, or null for a null
// address or buffer, a size below 1, another family, no name or a name
// whose forward answer lacks the address.
char* ns_getHostNameBySockaddr_(const struct sockaddr* addr, char* buf, int size);

// The forward address list of the host name of an address (as above).  The
// caller releases it with ns_freeAddrinfo_.  Null when there is no name.
struct addrinfo* ns_getAddrinfoBySockaddr_(const struct sockaddr* addr);

// The resolver's reverse answer under the lookups: 0 with the name in buf,
// or a getnameinfo error code (EAI_*).  Tests replace it to script reverse
// records; null restores getnameinfo with a name required.  Returns the
// previous one.
typedef int (*nsReverseFn)(const struct sockaddr* addr, char* buf, size_t size);
nsReverseFn ns_setReverseResolver_(nsReverseFn fn);
