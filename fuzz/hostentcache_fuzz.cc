// The cluster's hosts file as the older host-entry cache reads it: the hash
// of its names, then lookups by name (exact, alias, range) and by address
// through the file alone.  The cache forgets everything after each input.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "msg/hostentcache.h"
#include "util/params.h"

namespace {

int noName(const char*, hostEntAnswer*) {
    return HOST_NOT_FOUND;
}

int noAddr(const struct in_addr*, hostEntAnswer*) {
    return HOST_NOT_FOUND;
}

void setNqParam(int row, const char* value) {
    free(nqParams[row].value);
    nqParams[row].value = strdup(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both directories: the file is looked for in either, as the
    // orchestration layer is on or off.
    setNqParam(NQP_NQX_CONFDIR, fuzz::privateDir().c_str());
    setNqParam(NQP_ZEB_CONFDIR, fuzz::privateDir().c_str());
    hostEntSetResolver_(noName, noAddr);
    fuzz::writeFile("hosts", std::string(reinterpret_cast<const char*>(data), size));
    mkHashCache();
    for (const char* name : {"hosta", "hostb.example.com", "node7"})
        (void)my_gethostbyname(name);
    struct in_addr addr;
    inet_pton(AF_INET, "10.0.0.1", &addr);
    (void)my_gethostbyaddr(&addr);
    hostEntResetCache_();
    return 0;
}
