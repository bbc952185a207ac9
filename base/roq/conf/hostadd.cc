// Creating a host record from a parsed Host-section line: resolving its
// name (or taking the address it came with), refusing unknown models, types
// and resources, numbering it, parsing its run window and linking it into
// its cluster's server or client list.
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/zumodhost.h"
#include "msg/addr.h"
#include "msg/hostsfile.h"
#include "msg/namecache.h"
#include "msg/rec_hostinfo.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

// An address record {name, address} owned like a name-cache answer, so
// that ns_freeAddrinfo_ releases it.  A null address makes a record that
// holds only the name.
struct addrinfo* makeAddrRecord(const char* name, const struct sockaddr_storage* addr) {
    auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
    if (ai == nullptr)
        return nullptr;
    ai->ai_canonname = strdup(name);
    if (ai->ai_canonname == nullptr) {
        free(ai);
        return nullptr;
    }
    if (addr != nullptr) {
        int len = sockAddrLen_(reinterpret_cast<const struct sockaddr*>(addr));
        ai->ai_addr = static_cast<struct sockaddr*>(calloc(1, sizeof(struct sockaddr_storage)));
        if (len < 0 || ai->ai_addr == nullptr) {
            ns_freeAddrinfo_(ai);
            return nullptr;
        }
        memcpy(ai->ai_addr, addr, static_cast<size_t>(len));
        ai->ai_addrlen = static_cast<socklen_t>(len);
        ai->ai_family = addr->ss_family;
    }
    return ai;
}

// The messages' prefix: "addHost()", outside request mode with the file and
// line.  Made at the first message; most hosts of a large cluster log none.
class msgPrefix {
  public:
    msgPrefix(int requestMode, const char* fname, int lineNum)
        : requestMode_(requestMode), fname_(fname), lineNum_(lineNum) {}
    const char* c_str() const {
        if (text_.empty()) {
            text_ = "addHost()";
            if (!requestMode_)
                text_ =
                    text_ + ": " + (fname_ ? fname_ : "") + "(" + std::to_string(lineNum_) + ")";
        }
        return text_.c_str();
    }

  private:
    int requestMode_;
    const char* fname_;
    int lineNum_;
    mutable std::string text_;
};

// Reports a refusal to the requester (request mode) or to the log.
void refuse(int requestMode, char* reply, const msgPrefix& prefix, const char* forReply,
            const char* forLog, const char* arg) {
    if (requestMode && reply != nullptr)
        fmtErrMsg_(LOG_ERR, "addHost()", reply, forReply, arg);
    else
        nq_logmsg(LOG_ERR, forLog, prefix.c_str(), arg);
}

bool disableUnresolvable() {
    const char* v = roqParams[RQP_ZEB_DISABLE_UNRESOLVABLE_HOST].value;
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y');
}

// Step 3 of addHost: an existing host of the same name.
hostNode* existingHost(hostNode* host, int options, int* out, const char* fname, int lineNum,
                       const char* name) {
    if (options & ADDHOST_READD) {
        if (host->configured && out != nullptr)
            *out = 1;
    } else {
        nq_logmsg(LOG_WARNING,
                  "%s: %s(%d): You have duplicate host entries <%s> in the Host section of the "
                  "cluster configuration file. Only the first entry in the file will be used. "
                  "Duplicate entries that follow the first occurrence will be ignored.",
                  "addHost()", fname ? fname : "", lineNum, name);
    }
    return host;
}

// The host's address record, from the name service or, for a name it does
// not know, made from the entry and entered in the name cache.  Null after
// reporting.  *usedEntryAddr: the record holds the entry's own address.
struct addrinfo* entryAddrRecord(hostEntry* entry, const msgPrefix& prefix, int requestMode,
                                 char* reply, bool* usedEntryAddr) {
    struct addrinfo* list = nullptr;
    if (!(entry->flags & HFLAG_ADDR_GIVEN))
        list = ns_getAddrinfoByName_(entry->hostName);
    if (list != nullptr)
        return list;
    struct addrinfo* record = nullptr;
    bool nameOnly = false;
    if (isDhcpMode() && entry->server == 0) {
        record = makeAddrRecord(entry->hostName, nullptr);
        nameOnly = true;
    } else if (disableUnresolvable()) {
        if (requestMode && reply != nullptr)
            fmtErrMsg_(LOG_WARNING, "addHost()", reply,
                       "Cannot resolve the name of host <%s>. ZEB_DISABLE_UNRESOLVABLE_HOST "
                       "is configured so the host has not been added",
                       entry->hostName);
        else
            nq_logmsg(LOG_WARNING,
                      "%s: Cannot resolve the name of host <%s>. "
                      "ZEB_DISABLE_UNRESOLVABLE_HOST is configured so the host has not been "
                      "added. The system will keep trying to add the host or you can change "
                      "ZEB_DISABLE_UNRESOLVABLE_HOST",
                      prefix.c_str(), entry->hostName);
        return nullptr;
    } else if (entry->addr.ss_family != 0) {
        record = makeAddrRecord(entry->hostName, &entry->addr);
        *usedEntryAddr = true;
    }
    // The name cache keeps the record, so that later lookups of the
    // name give this address; a record of a name alone may have nothing
    // for the cache to give back, and is used as it is.
    list = record ? ns_setHostEntry_(record) : nullptr;
    if (list == nullptr && nameOnly) {
        list = record;
        record = nullptr;
    }
    ns_freeAddrinfo_(record);
    if (list == nullptr) {
        // Why, where the name was looked for: a name nothing resolves is
        // the common case (a host not yet in the cluster's hosts file).
        std::string why;
        if (!(entry->flags & HFLAG_ADDR_GIVEN)) {
            const std::string hosts = ns_hostsFilePath_();
            why = ": the name resolves to no address (neither the hosts file " +
                  (hosts.empty() ? std::string("(none)") : hosts) +
                  " nor the system's resolver knows it); give it its address there";
        }
        nq_logmsg(LOG_ERR, "%s: Invalid hostname %s. Ignoring host%s.", prefix.c_str(),
                  entry->hostName, why.c_str());
        return nullptr;
    }
    nq_logmsg(LOG_DEBUG,
              "%s: cannot validate hostname %s in the host section. Assuming it is a DHCP "
              "client",
              prefix.c_str(), entry->hostName);
    return list;
}

// A host of that name already in the cluster: true when that ends the
// call, with its result in *result; a float client of the name gives way
// to the new server (false).
bool sameNameHost(clusterNode* cluster, const char* name, int options, int* out, const char* fname,
                  int lineNum, const msgPrefix& prefix, hostNode** result) {
    *result = nullptr;
    if (hostNode* existing = findServerNodeInCluster(cluster, name)) {
        *result = existingHost(existing, options, out, fname, lineNum, name);
        return true;
    }
    hostNode* client = findClientNodeInCluster(cluster, name);
    if (client == nullptr)
        return false;
    if (client->floatClient) {
        if (removeFloatClientHost(client) < 0) {
            nq_logmsg(LOG_WARNING,
                      "%s: dynamic client host <%s> cannot convert to a dynamic "
                      "server.",
                      prefix.c_str(), name);
            return true;
        }
        return false;
    }
    if (client->configured) {
        nq_logmsg(LOG_WARNING,
                  "%s: host <%s> is configured as a static client host; cannot "
                  "convert to a dynamic server.",
                  prefix.c_str(), name);
        return true;
    }
    nq_logmsg(LOG_DEBUG,
              "%s: host <%s>  is a client host, cannot convert to a dynamic "
              "server.",
              prefix.c_str(), name);
    *result = existingHost(client, options, out, fname, lineNum, name);
    return true;
}

// The entry's resources as the host's bits.  False when the host is
// refused.
bool setEntryResources(hostNode* host, const hostEntry* entry, const char* fname, int lineNum,
                       int requestMode, char* reply) {
    for (int i = 0; i < entry->nRes; i++) {
        const char* res = entry->resList ? entry->resList[i] : nullptr;
        if (res == nullptr)
            continue;
        bool dres = res[0] == '!';
        const char* bare = dres ? res + 1 : res;
        int j = findShortInfoResNo(bare);
        if (j < 0) {
            if (requestMode) {
                if (reply != nullptr)
                    fmtErrMsg_(LOG_ERR, "addHost()", reply, "<%s> is not a valid resource name",
                               bare);
                return false;
            }
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Invalid resource name <%s> for host %s in section %s; "
                      "ignoring %s",
                      "addHost()", fname ? fname : "", lineNum, bare, entry->hostName, "Host",
                      bare);
            confCheckResult = -2;
            continue;
        }
        if (setHostResBit(host, j, dres) < 0)
            return false;
    }
    int ncpuDefs = 0;
    for (const char* r : {"define_ncpus_procs", "define_ncpus_cores", "define_ncpus_threads"})
        ncpuDefs += hostHasResBit(host, findShortInfoResNo(r));
    if (ncpuDefs >= 2)
        nq_logmsg(LOG_ERR,
                  "The resources define_ncpus_procs, define_ncpus_cores and define_ncpus_threads "
                  "are mutually exclusive.  Two or more of these resources are defined for host %s",
                  entry->hostName);
    return true;
}

// The model and type numbers, or their "none" flags.  False when the entry
// names one that is not known.
bool setModelAndType(hostNode* host, hostEntry* entry, int requestMode, char* reply,
                     const msgPrefix& prefix) {
    entry->hostModel[HOST_TYPE_NAME_LEN - 1] = '\0';
    entry->hostType[HOST_TYPE_NAME_LEN - 1] = '\0';
    if (entry->hostModel[0] != '\0') {
        int m = findHostModelNo(entry->hostModel);
        if (m < 0) {
            refuse(requestMode, reply, prefix, "Unknown host model <%s>",
                   "%s: Unknown host model %s. Ignoring host.", entry->hostModel);
            return false;
        }
        host->hostModel = static_cast<int16_t>(m);
    } else {
        host->hostFlags |= HFLAG_NO_MODEL;
        host->hostModel = 0;
    }
    if (entry->hostType[0] != '\0') {
        int t = findHostTypeNo(entry->hostType);
        if (t < 0) {
            refuse(requestMode, reply, prefix, "Unknown host type <%s>",
                   "%s: Unknown host type %s. Ignoring host.", entry->hostType);
            return false;
        }
        host->hostType = static_cast<int16_t>(t);
    } else {
        host->hostFlags |= HFLAG_NO_TYPE;
        host->hostType = 0;
    }
    return true;
}

// A server's run window; a bad one is dropped with its log line.  False
// without memory.
bool setRunWindow(hostNode* host, const hostEntry* entry, const char* window,
                  const msgPrefix& prefix) {
    freeWeekWindows(host->runWindow.week);
    host->runWindow.nextChange = 0;
    // Every host-information reply carries the window whole, into a
    // buffer of HINFO_WINDOWS_LEN bytes at the client: a longer one would
    // leave every such reply covering the host unsendable.
    if (entry->server != 0 && window != nullptr && strlen(window) >= HINFO_WINDOWS_LEN) {
        nq_logmsg(LOG_ERR,
                  "%s: Run window of host %s is %zu characters long; a host-information reply "
                  "carries at most %d. Run window ignored",
                  prefix.c_str(), entry->hostName, strlen(window), HINFO_WINDOWS_LEN - 1);
        confCheckResult = -2;
        window = nullptr;
    }
    if (entry->server != 0 && window != nullptr && *window != '\0' && strcmp(window, "-") != 0) {
        host->runWindow.windows = strdup(window);
        std::string text = window;
        size_t pos = 0;
        while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
            size_t end = text.find_first_of(" \t", pos);
            std::string word = text.substr(pos, end == std::string::npos ? end : end - pos);
            pos = end;
            if (parseTimeWindow(word.c_str(), host->runWindow.week, host->hostName) < 0) {
                nq_logmsg(LOG_ERR, "%s: Bad time expression %s; ignored", prefix.c_str(),
                          word.c_str());
                confCheckResult = -2;
                free(host->runWindow.windows);
                host->runWindow.windows = nullptr;
                freeWeekWindows(host->runWindow.week);
                host->runWindow.nextChange = 0;
                break;
            }
            host->runWindow.nextChange = pfTime();
            if (end == std::string::npos)
                break;
        }
    }
    if (host->runWindow.windows == nullptr)
        host->runWindow.windows = strdup("-");
    if (host->runWindow.windows == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", prefix.c_str(), "strdup");
        return false;
    }
    return true;
}

}  // namespace

hostNode* addHost(clusterNode* cluster, hostEntry* entry, const char* window, const char* fname,
                  int lineNum, int* out, int options, int requestMode, char* reply, time_t now) {
    if (cluster == nullptr || entry == nullptr)
        return nullptr;
    entry->hostName[HOST_NAME_LEN - 1] = '\0';
    const msgPrefix prefix(requestMode, fname, lineNum);

    bool usedEntryAddr = false;
    struct addrinfo* list = entryAddrRecord(entry, prefix, requestMode, reply, &usedEntryAddr);
    if (list == nullptr)
        return nullptr;
    std::string official = list->ai_canonname ? list->ai_canonname : entry->hostName;
    const char* name = official.c_str();

    hostNode* known = nullptr;
    if (sameNameHost(cluster, name, options, out, fname, lineNum, prefix, &known)) {
        ns_freeAddrinfo_(list);
        return known;
    }

    // Step 5.
    hostNode* host = initHostNode();
    if (host == nullptr) {
        ns_freeAddrinfo_(list);
        return nullptr;
    }
    host->joinTime = now;
    if (usedEntryAddr)
        host->hostFlags |= HFLAG_ADDR_GIVEN;
    auto fail = [&]() -> hostNode* {
        freeHostNodes(host, 0);
        ns_freeAddrinfo_(list);
        return nullptr;
    };
    if (!setEntryResources(host, entry, fname, lineNum, requestMode, reply) ||
        !setModelAndType(host, entry, requestMode, reply, prefix))
        return fail();

    // Steps 10 and 11: name and kind.
    if (entry->flags & HFLAG_VNODE) {
        host->hostName = strdup(entry->hostName);
        host->hostFlags = static_cast<uint32_t>(entry->flags);
    } else {
        host->hostName = strdup(name);
    }
    if (host->hostName == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", prefix.c_str(), "strdup");
        return fail();
    }
    if (entry->server == 1 || entry->server == 2)
        host->hostFlags |= static_cast<uint32_t>(entry->server);

    // Step 12: the number follows the list the host goes into, so that a
    // vnode entered as a server never shares a number with a server.
    bool toServers = entry->server != 0 || (entry->flags & HFLAG_VNODE);
    hostNode* tail = toServers ? cluster->hostListTail : cluster->clientListTail;
    host->hostNo = tail ? tail->hostNo + 1 : 0;

    // Step 13.
    if (saveHostIPAddr(host, list) < 0) {
        nq_logmsg(LOG_ERR, "%s: Can not save internet address of host %s", prefix.c_str(),
                  host->hostName);
        return fail();
    }
    ns_freeAddrinfo_(list);
    list = nullptr;

    // Step 14.
    host->statInfo.nDisks = entry->nDisks;
    host->rexPriority = entry->rexPriority;
    if (entry->busyThreshold != nullptr)
        for (int i = 0; i < allInfo.numIndx; i++)
            host->busyThreshold[i] = entry->busyThreshold[i];

    if (!setRunWindow(host, entry, window, prefix))
        return fail();

    // Step 16.
    if (toServers) {
        host->inactivityCount = 0;
        if (insertServerAtTail(cluster, host) < 0)
            return fail();
    } else {
        host->inactivityCount = -1;
        if (insertClientAtTail(cluster, host) < 0)
            return fail();
    }

    // Step 17.
    zumod_set_hostflag(host);
    if (host->hostFlags & HFLAG_JOBVM)
        numJobVmHosts++;
    numKnownHosts++;
    return host;
}
