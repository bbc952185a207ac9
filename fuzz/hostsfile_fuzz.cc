// The cluster's hosts file as the name cache loads it, then a lookup of a
// name and of an address the file may hold.  The cache starts afresh for
// every input.
#include <arpa/inet.h>
#include <netdb.h>

#include "fuzz/fuzzsupport.h"
#include "msg/hostsfile.h"
#include "msg/namecache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::writeFile("hosts", in.rest());
    ns_resetCache_();
    nsCacheOptions o{};
    o.hostsDir = fuzz::privateDir().c_str();
    o.stripDomains = "dom.com";
    ns_initCache_(&o);
    makeNameCacheFromNQXHostFile();
    if (struct addrinfo* ai = getAiFromNQXHostFileByName("hosta"))
        ns_freeAddrinfo_(ai);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &sin.sin_addr);
    char buf[256];
    (void)getNiFromNQXHostFileBySockaddr(reinterpret_cast<struct sockaddr*>(&sin), buf, sizeof buf);
    ns_resetCache_();
    return 0;
}
