// The local host's name for programs that bind themselves to this host's
// daemon.
#include "msg/hostentcache.h"

#include "msg/namecache.h"

const char* virtualHostName() {
    return nq_getmyhostname2();
}
