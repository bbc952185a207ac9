// The registered-hosts cache file as the name cache loads it, then a lookup
// by name.  The cache starts afresh for every input.
#include <netdb.h>

#include "fuzz/fuzzsupport.h"
#include "msg/namecache.h"
#include "msg/reghosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    std::string path = fuzz::writeFile("reghostscache", in.rest());
    ns_resetCache_();
    nsCacheOptions o{};
    o.cacheFileDir = fuzz::privateDir().c_str();
    o.regFloatHosts = "y";
    o.stripDomains = "dom.com";
    ns_initCache_(&o);
    loadRegHostsCacheFile(path.c_str());
    if (struct addrinfo* ai = getAddrFromRegHostsCacheFilebyName("float1"))
        ns_freeAddrinfo_(ai);
    ns_resetCache_();
    return 0;
}
