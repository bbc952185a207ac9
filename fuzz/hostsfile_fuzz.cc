// The cluster's hosts file as the name cache loads it, then a lookup of a
// name and of an address the file may hold, and the lines of some names.  The cache starts afresh
// for every input.
#include <arpa/inet.h>
#include <netdb.h>

#include <string>

#include "fuzz/fuzzsupport.h"
#include "msg/hostrange.h"
#include "msg/hostsfile.h"
#include "msg/namecache.h"

namespace {

// True when the ranges the reader would expand (those within its maximum)
// add up to more than 8,192 names or 256 kB of names: linear work that takes
// seconds under the sanitizers (a few thousand aliases of 150 characters
// each take over 5 s on a busy machine), as fuzz::manyHostNames says of the
// other readers.  A range beyond the maximum still runs: it must be refused
// before any name is made.
bool manyExpandedNames(const std::string& text) {
    long long total = 0;
    long long bytes = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = text.find_first_of(" \t\r\n", i);
        const std::string word = text.substr(i, end == std::string::npos ? end : end - i);
        i = end == std::string::npos ? text.size() : end + 1;
        if (word.find('[') == std::string::npos)
            continue;
        const long long n = countRangeNames(word.c_str());
        if (n <= 0 || n > HOSTRANGE_EXPAND_MAX)
            continue;
        total += n;
        bytes += n * static_cast<long long>(word.size());
        if (total > 8192 || bytes > 256 * 1024)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    if (manyExpandedNames(in.rest()))
        return 0;
    fuzz::writeFile("hosts", in.rest());
    ns_resetCache_();
    nsCacheOptions o{};
    o.hostsDir = fuzz::privateDir().c_str();
    o.stripDomains = "dom.com";
    ns_initCache_(&o);
    makeNameCacheFromNQXHostFile();
    if (struct addrinfo* ai = getAiFromNQXHostFileByName("hosta"))
        ns_freeAddrinfo_(ai);
    // The lines that give a cluster's hosts their addresses (the loopback
    // check of a start).
    (void)ns_hostsFileLinesOf_({"hosta", "HOSTB", "host1"});
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &sin.sin_addr);
    char buf[256];
    (void)getNiFromNQXHostFileBySockaddr(reinterpret_cast<struct sockaddr*>(&sin), buf, sizeof buf);
    ns_resetCache_();
    return 0;
}
