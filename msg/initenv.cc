// The library's start: the configuration environment read into the
// parameter tables (util/paramenv.cc), then the messaging layer set up from
// them (preferred addresses, IPv6, the name-service cache), and the
// master's parameter file fetched through the client request path.
#include "msg/initenv.h"

#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/addr.h"
#include "msg/addrmask.h"
#include "msg/callroq.h"
#include "msg/callroqstate.h"
#include "msg/hostsfile.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "platform/system.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"
#include "util/sizeunit.h"
#include "util/strutil.h"

namespace {

// The library's preferred-address patterns, checked and kept by initenv_.
preferredIpList* gMasks = nullptr;

// The name cache as the parameters set it up: the cluster's hosts file
// first.  Before the environment is applied (the remote step asks the
// candidates of NQX_SERVER_HOSTS, which may be named only in that file),
// an environment variable wins over the file's value, as it will after.
void setUpNameCache(bool envFirst) {
    static const char fname[] = "initenv_";
    auto setting = [envFirst](int row) -> const char* {
        const char* fromEnv = envFirst ? getenv(nqParams[row].name) : nullptr;
        return fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : nqParamValue(row);
    };
    nsCacheOptions opts{};
    std::string hostsDir;
    if (zebEnabled) {
        const char* zebConf = setting(NQP_ZEB_CONFDIR);
        struct stat st;
        std::string hosts = std::string(zebConf ? zebConf : "") + "/hosts";
        if (zebConf && stat(hosts.c_str(), &st) == 0) {
            hostsDir = zebConf;
        } else {
            nq_logmsg(LOG_NOTICE,
                      "%s: could not find a hosts file in ZEB_CONFDIR, using NQX_CONFDIR.", fname);
            hostsDir = setting(NQP_NQX_CONFDIR) ? setting(NQP_NQX_CONFDIR) : "";
        }
    } else {
        hostsDir = setting(NQP_NQX_CONFDIR) ? setting(NQP_NQX_CONFDIR) : "";
    }
    bool ipv6 = isIPv6Enabled_() != 0;
    opts.hostsDir = hostsDir.c_str();
    opts.positiveTtl = nqParamValue(NQP_ZEB_HOST_CACHE_PTTL);
    opts.negativeTtl = nqParamValue(NQP_ZEB_HOST_CACHE_NTTL);
    opts.cacheDisable = nqParamValue(NQP_ZEB_HOST_CACHE_DISABLE);
    opts.dhcpEnv = nqParamValue(NQP_ZEB_DHCP_ENV);
    opts.stripDomains = nqParamValue(NQP_ZEB_STRIP_DOMAIN);
    opts.preferIPv6 = ipv6 ? nqParamValue(NQP_ZEB_DUALSTACK_PREFER_IPV6) : nullptr;
    opts.preferredIpMask = nqParamValue(NQP_ZEB_PREFERRED_IP_MASK);
    opts.logFn = [](int level, const char* text) {
        if (text)
            nq_logmsg(level, "%s", text);
    };
    opts.debugMask = logClass;
    opts.cacheFileDir = nqParamValue(NQP_NQB_SHAREDIR);
    opts.regHostCache = nqParamValue(NQP_NQX_REG_HOSTCACHE);
    opts.regFloatHosts = nqParamValue(NQP_NQX_REG_FLOAT_HOSTS);
    ns_initCache_(&opts);
}

// Asks the master for its parameter file with the get-configuration
// request; the reply's text is the file, its list of lines is not used.
int defaultFetch(const char* fileName, int useTcp, std::string* content) {
    // The candidates' names are looked up through the cluster's hosts file
    // too, though the start has not set up the name cache yet.
    if (!getSkipNameCacheInit_() && !isConfEnvFilled_())
        setUpNameCache(true);
    nqxConfFile request{};
    snprintf(request.filename, sizeof request.filename, "%s", fileName);
    nqxConfFile reply{};
    int rc =
        callRoqSimple_(ROQ_GET_CONF, &request, xdrCoder_<&xdr_nqxConfFile>, &reply,
                       xdrCoder_<&xdr_nqxConfFile>, nullptr, useTcp ? ROQ_OPT_TCP : 0, nullptr);
    if (rc == 0 && reply.content != nullptr)
        content->assign(reply.content);
    runXdrFree_(xdrCoder_<&xdr_nqxConfFile>, &reply, nullptr);
    return rc == 0 ? 0 : -1;
}

// Each candidate the fetch asks, what it resolved to and that it gave no
// file: for the message of a remote read that gives up.
std::string explainFetch() {
    const char* port = nqParamValue(NQP_NQX_ROQ_PORT);
    std::string out;
    for (const std::string& name : roqUdpHostList()) {
        out += out.empty() ? "" : "; ";
        struct addrinfo* list = ns_getAddrinfoByName_(name.c_str());
        if (list == nullptr) {
            out += "<" + name + "> resolves to no address (neither the hosts file " +
                   ns_hostsFilePath_() + " nor the system's resolver knows it)";
            continue;
        }
        char host[NI_MAXHOST] = "?";
        (void)getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST);
        ns_freeAddrinfo_(list);
        out += "<" + name + "> (" + host + "): no reply to the request on port " +
               (port != nullptr ? port : "?");
    }
    return out;
}

}  // namespace

int initenv_(configParam* callerTable, const char* dir) {
    if (pfStartOnce() != 0) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    setRoqConfDefaultFetch_(defaultFetch);
    setRoqConfDefaultExplain_(explainFetch);
    ns_initErrorSlot_();

    if (isConfEnvFilled_()) {
        if (callerTable == nullptr)
            return 0;
        setConfSearchFlag_(1);
        if (readConfEnv_(nullptr, callerTable, dir) != 0)
            return -1;
        const int rc = applyEnvParams_(callerTable);
        resolveRelativeSettings_(callerTable);
        return rc;
    }

    setConfSearchFlag_(1);
    if (readConfEnv_(nqParams, callerTable, dir) != 0)
        return -1;
    if (applyEnvParams_(nqParams) != 0)
        return -1;
    // Relative paths, of the file or the environment, mean one directory
    // to every reader from here on (the hosts file is read below, the
    // cluster's files after the daemon has changed its directory).
    resolveRelativeSettings_(nqParams);
    setConfEnvFilled_();
    int callerEnv = applyEnvParams_(callerTable);
    resolveRelativeSettings_(callerTable);

    if (isZebDaemonMode_()) {
        if (!nqParamValue(NQP_ZEB_CONFDIR) || !nqParamValue(NQP_ZEB_SERVERDIR)) {
            nqerrno = NQE_ZEB_BAD_ENV;
            return -1;
        }
    } else if (!nqParamValue(NQP_NQX_CONFDIR) || !nqParamValue(NQP_NQX_SERVERDIR)) {
        nqerrno = isClusterIdFromZeb_() ? NQE_ZEB_BAD_ENV : NQE_BAD_ENV;
        return -1;
    }

    // The sudoers file is optional: its failures are not the caller's.
    if (const char* secure = nqParamValue(NQP_NQX_SECUREDIR)) {
        std::string path = std::string(secure) + "/nqx.sudoers";
        readConfEnv_(sudoersParams, nullptr, path.c_str());
    }

    if (zebEnabled)
        mirrorZebParams_();
    else
        mirrorNqxParams_();

    if (!nqParamValue(NQP_NQX_KRB_SERVICE))
        setNqParam_("NQX_KRB_SERVICE", "nqxd");
    if (!nqParamValue(NQP_NQX_KRB_SRVTAB_FILE))
        setNqParam_("NQX_KRB_SRVTAB_FILE", "/etc/krb-srvtab");

    for (int row : {NQP_NQX_SERVER_HOSTS, NQP_NQX_MASTER_LIST})
        if (char* v = nqParams[row].value)
            for (char* p = v; *p; p++)
                if (*p == '"')
                    *p = ' ';

    preferredIpList* masks = nullptr;
    if (parsePreferredIpMask_(nqParamValue(NQP_ZEB_PREFERRED_IP_MASK), &masks) != 0) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    freePreferredIpMask_(gMasks);
    gMasks = masks;

    setLogFallbackDir_(getTmpDir_());

    const char* sjis = nqParamValue(NQP_NQX_SHIFT_JIS_INPUT);
    if (sjis && strcasecmp(sjis, "y") == 0)
        setMbMode_(1);

    setIPv6Support_(nqParamValue(NQP_ZEB_ENABLE_SUPPORT_IPV6));
    setIPv6Enabled_(isIPv6Enabled_());

    if (!getSkipNameCacheInit_())
        setUpNameCache(false);

    sizeUnit(nqParamValue(NQP_NQX_UNIT_FOR_LIMITS));

    if (callerEnv != 0)
        return -1;
    nqerrno = 0;
    return 0;
}
