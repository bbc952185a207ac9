#include "base/roq/core/testsupport/hostentseam.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "msg/hostentcache.h"
#include "msg/testhooks.h"
#include "util/params.h"

namespace testutil {

namespace {
std::vector<std::string>* gAsked = nullptr;

int record(const char* name, int ttl) {
    if (gAsked != nullptr)
        gAsked->push_back(std::string(name ? name : "(probe)") + "/" + std::to_string(ttl));
    return 1;
}

int oneHost(const char* name, hostEntAnswer* out) {
    out->name = name;
    struct in_addr a;
    inet_pton(AF_INET, "10.9.9.9", &a);
    out->addrs = {a};
    return 0;
}
}  // namespace

bool dhcpCacheWithRecorder(const char* name, std::vector<std::string>* asked) {
    free(nqParams[NQP_NQX_DHCP_ENV].value);
    nqParams[NQP_NQX_DHCP_ENV].value = strdup("y");
    hostEntSetResolver_(oneHost, nullptr);
    if (Gethostbyname_(name) == nullptr)
        return false;
    gAsked = asked;
    hostEntSetRefreshCallback_(record);
    return true;
}

void resetDhcpCache() {
    hostEntResetCache_();
    gAsked = nullptr;
    free(nqParams[NQP_NQX_DHCP_ENV].value);
    nqParams[NQP_NQX_DHCP_ENV].value = nullptr;
}

}  // namespace testutil
