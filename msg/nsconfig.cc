// The name-service cache's configuration: the options taken once from the
// parameter tables, the setters the daemon calls between lookups, the
// creation of the tables, and the reset that tests use.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/addrmask.h"
#include "msg/hostsfile.h"
#include "msg/nsstate.h"
#include "msg/reghosts.h"

namespace {

bool yes(const char* text) {
    return text != nullptr && (text[0] == 'y' || text[0] == 'Y');
}

// A decimal time-to-live: the value when at least one digit was read and it
// is not negative, else the current value.
int parseTtl(const char* text, int current) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < 0 || v > INT32_MAX)
        return current;
    return static_cast<int>(v);
}

}  // namespace

void ns_initCache_(const nsCacheOptions* opts) {
    if (opts == nullptr)
        return;
    nsState& s = nsSt();
    // Look-ups made before the cache was set up (the configuration's
    // remote step) went by the default settings: past the hosts file that
    // this setting names, and kept for the default time-to-live.  The
    // hosts file must come before them.
    if (!s.configured) {
        s.configured = 1;
        nsDropResolverAnswers();
    }
    s.hostsDir = opts->hostsDir ? opts->hostsDir : "";
    s.hostsLookTaken = false;  // a look was at the file of the old setting
    s.posTtl = opts->positiveTtl ? parseTtl(opts->positiveTtl, s.posTtl) : 86400;
    s.negTtl = opts->negativeTtl ? parseTtl(opts->negativeTtl, s.negTtl) : 60;
    s.disable = yes(opts->cacheDisable);
    s.dhcp = yes(opts->dhcpEnv);
    s.logFn = opts->logFn;
    s.debugMask = opts->debugMask;
    ns_setStripDomains_(opts->stripDomains);
    if (yes(opts->preferIPv6))
        s.optionBits |= 1;
    else
        s.optionBits &= ~1;
    s.preferredMask = opts->preferredIpMask ? opts->preferredIpMask : "";
    s.hasPreferredMask = opts->preferredIpMask != nullptr;
    if (s.hasPreferredMask && checkPreferredIpMask_(opts->preferredIpMask) != 0) {
        s.initError = "ZEB_PREFERRED_IP_MASK is malformed/not valid";
        s.preferredMask.clear();
        s.hasPreferredMask = 0;
    }
    s.cacheFileDir = opts->cacheFileDir ? opts->cacheFileDir : "";
    s.hasCacheFileDir = opts->cacheFileDir != nullptr;
    s.regHosts = yes(opts->regHostCache);
    regHostsCreateTable();
    s.regFloatHosts = yes(opts->regFloatHosts);
    makeNameCacheFromNQXHostFile();
    ns_initErrorSlot_();
    nsChanged();
}

int nsCreateTables() {
    nsState& s = nsSt();
    if (!s.tablesReady) {
        h_initTab(&s.nameCache, NS_TABLE_HINT);
        h_initTab(&s.addrCache, NS_TABLE_HINT);
        memset(s.addrCacheMay, 0, sizeof s.addrCacheMay);
        s.tablesReady = 1;
        nsResolversChanged();
    }
    return 0;
}

int initializeHostCache() {
    nsState& s = nsSt();
    if (!s.tablesReady) {
        if (nsTrace())
            ns_log_(LOG_DEBUG,
                    "%s: hostCacheDisable = <%d> dhcpEnv =<%d> hostCachePttl = <%d> "
                    "hostCacheNttl = <%d>",
                    "initializeHostCache", s.disable, s.dhcp, s.posTtl, s.negTtl);
        nsCreateTables();
    }
    return s.dhcp;
}

void ns_setClusterHostCallback_(nsClusterHostFn fn) {
    nsSt().clusterHostFn = fn;
    nsChanged();
}

int ns_callClusterHostCallback_(const char* name, int ttl) {
    nsClusterHostFn fn = nsSt().clusterHostFn;
    return fn ? fn(name, ttl) : -1;
}

void ns_setDebugMask_(unsigned mask) {
    const unsigned was = nsSt().debugMask.exchange(mask);
    // Traced look-ups are made afresh, never taken from a kept answer.
    if ((was ^ mask) & (LC_TRACE | LC_COMM))
        nsAnswersChanged();
}

void ns_setLogCallback_(void (*fn)(int level, const char* text)) {
    nsSt().logFn = fn;
}

void ns_setMyHostName_(int flag, const char* name) {
    nsState& s = nsSt();
    s.myNameOverride = name != nullptr ? flag : 0;
    s.myNameOverrideText = name ? name : "";
    nsChanged();
}

void ns_setLookupTimeout_(int seconds) {
    nsSt().lookupTimeout = seconds;
    nsChanged();
}

void ns_setAddrIndexOnDemand_(int on) {
    nsSt().addrIndexOnDemand = on != 0;
}

const char* ns_getInitError_() {
    return nsSt().initError;
}

void ns_logIPv6Options() {
    nsState& s = nsSt();
    if (nsTrace())
        ns_log_(LOG_DEBUG,
                "%s: preferDualStack = <%d> hostCacheDisable = <%d> dhcpEnv =<%d> "
                "hostCachePttl = <%d> hostCacheNttl = <%d>",
                "ns_logIPv6Options", s.optionBits & 1, s.disable, s.dhcp, s.posTtl, s.negTtl);
}

void ns_setNoResolve_(int flag) {
    nsSt().noResolve = flag;
    nsChanged();
}

int ns_getNoResolve_() {
    return nsSt().noResolve;
}

void ns_resetCache_() {
    NsLocked guard;
    nsResolversChanged();
    nsState& s = nsSt();
    if (s.tablesReady) {
        h_freeTab_(&s.nameCache, nsReleaseHostList);
        h_freeTab_(&s.addrCache, nsReleaseAddrEnt);
    }
    s.heldAnswers.clear();
    s.heldFailures.clear();
    s.heldAddrs.clear();
    s.tablesReady = 0;
    s.hostsFileLoaded = 0;
    s.configured = 0;
    s.hostsAddrIndex = nsHostsAddrIndex();
    s.hostsDir.clear();
    s.hostsLookTaken = false;
    s.posTtl = 86400;
    s.negTtl = 60;
    s.disable = s.dhcp = 0;
    s.stripList.clear();
    s.hasStripList = 0;
    s.optionBits = 0;
    s.preferredMask.clear();
    s.hasPreferredMask = 0;
    s.logFn = nullptr;
    s.debugMask = 0;
    s.cacheFileDir.clear();
    s.hasCacheFileDir = 0;
    s.regHosts = s.regFloatHosts = 0;
    s.lookupTimeout = -1;
    s.initError = nullptr;
    s.myNameOverride = 0;
    s.myNameOverrideText.clear();
    s.myName.clear();
    s.clusterHostFn = nullptr;
    s.noResolve = 0;
    s.resolver = nullptr;
    regHostsReset();
}
