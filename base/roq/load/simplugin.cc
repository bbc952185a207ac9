// The simulator plug-in on the master.
//
// The plug-in is code the daemon runs as root, so its path is fixed by the
// administrator's parameters alone: NQX_LIBDIR and a plug-in name without
// a directory part.
#include "base/roq/load/simplugin.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/topotree.h"
#include "msg/xtree.h"
#include "nt/security.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/procutil.h"
#include "util/sizeunit.h"

namespace {

struct simPlugin {
    void* handle = nullptr;
    std::string path;
    const char* (*sim_roqgetversion)() = nullptr;
    int (*sim_roqinit)(simInitParams*) = nullptr;
    int (*sim_roqfin)() = nullptr;
    int (*sim_roqgethostattr)(const char*, simHostAttr**, int) = nullptr;
};

simPlugin* plugin = nullptr;
bool initialised = false;

// Rotation of sim_updateHostLoad.
int periods = 0;
int hostsPerPeriod = 0;
int period = -1;

const float kNoValue = 2147483648.0f;
const uint32_t kKeepStatus = 0x800000 | 0x4000000;

const char* param(int r) {
    const char* v = roqParams[r].value;
    return v != nullptr && *v != '\0' ? v : nullptr;
}

int paramInt(int r) {
    const char* v = param(r);
    return v != nullptr ? atoi(v) : -1;
}

bool traceOn() {
    return (logClass & (LC_EXEC | LC_TRACE)) != 0;
}

bool hostTraceOn() {
    return (logClass & (LC_EXEC | LC_TRACE | LC_HPC)) != 0;
}

void dropPlugin() {
    if (plugin != nullptr && plugin->handle != nullptr)
        dlclose(plugin->handle);
    delete plugin;
    plugin = nullptr;
    initialised = false;
}

void simLog(int level, const char* format, va_list ap) {
    std::vector<char> buf(16384);
    vsnprintf(buf.data(), buf.size(), format, ap);
    nq_logmsg(level, "%s", buf.data());
}

// A host the simulation knows, or null.
simHostAttr* askPlugin(hostNode* host, int mode) {
    simHostAttr* attr = nullptr;
    if (plugin->sim_roqgethostattr(host->hostName, &attr, mode) != 0 || attr == nullptr)
        return nullptr;
    return attr;
}

// Replaces the host's tree by one built from the simulation's counts.
void simTopology(hostNode* host, const simHostAttr* a) {
    xtree* h = nullptr;
    if (xtree_alloc(&h) < 0)
        return;
    h->type = XTREE_HOST;
    xtree_setAttr(h, XTREE_ATTR_BIND_ENABLE, XTREE_VT_INT, 0);
    xtree_setAttr(h, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, static_cast<double>(a->maxMem));
    int pu = 0;
    auto sockets = [&](xtree* parent, int count) {
        for (int s = 0; s < count; s++) {
            xtree* sock = nullptr;
            if (xtree_addChild(parent, &sock) < 0)
                return;
            sock->type = XTREE_SOCKET;
            sock->index = s;
            if (buildSyntheticTopo(0, a->cores, a->threadsPerCore, &pu, sock) < 0)
                return;
        }
    };
    if (a->numaNodes >= 1) {
        for (int n = 0; n < a->numaNodes; n++) {
            xtree* numa = nullptr;
            if (xtree_addChild(h, &numa) < 0)
                break;
            numa->type = XTREE_NUMA;
            numa->index = n;
            xtree_setAttr(numa, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT,
                          static_cast<double>(a->maxMem) / a->numaNodes);
            sockets(numa, a->maxCpus / a->numaNodes);
        }
    } else {
        sockets(h, a->maxCpus);
    }
    xtree_free(host->topology);
    host->topology = h;
}

}  // namespace

int loadSimPlugin() {
    static const char fn[] = "loadSimPlugin";
    const char* name = param(RQP_NQX_ROQSIM_PLUGIN);
    if (name == nullptr)
        name = "libroqsim";
    if (traceOn())
        nq_logmsg(LOG_DEBUG, "%s: Entering ...%s", fn, name);
    const char* dir = param(RQP_NQX_LIBDIR);
    std::string path = std::string(dir != nullptr ? dir : "") + "/" + name + ".so";
    struct stat sb;
    if (strchr(name, '/') != nullptr) {
        errno = EINVAL;
        nq_logmsg(LOG_WARNING, "%s: simulation plugin %s doesnot exist, simulation is disabled, %m",
                  fn, path.c_str());
        return -1;
    }
    if (stat(path.c_str(), &sb) != 0) {
        nq_logmsg(LOG_WARNING, "%s: simulation plugin %s doesnot exist, simulation is disabled, %m",
                  fn, path.c_str());
        return -1;
    }
    // An earlier plug-in stays loaded: code it handed out may still run.
    if (plugin != nullptr) {
        delete plugin;
        plugin = nullptr;
        initialised = false;
    }
    // Loaded as root: only a file root owns, in directories only root may
    // change, loaded from the descriptor that was checked.
    void* handle = loadOwnedLibrary(path.c_str(), fn);
    if (handle == nullptr && errno == EPERM) {
        nq_logmsg(LOG_WARNING, "%s: simulation plugin %s is not loaded, simulation is disabled", fn,
                  path.c_str());
        return -1;
    }
    auto* p = new simPlugin();
    p->path = path;
    p->handle = handle;
    if (p->handle == nullptr) {
        const char* why = dlerror();
        errno = ENOEXEC;
        nq_logmsg(LOG_WARNING, "%s: %s(%s) failed, %m.", fn, "dlopen", path.c_str());
        if (why != nullptr)
            nq_logmsg(LOG_DEBUG, "%s: %s", fn, why);
        delete p;
        return -1;
    }
    struct {
        const char* name;
        void** slot;
    } symbols[] = {
        {"sim_roqgetversion", reinterpret_cast<void**>(&p->sim_roqgetversion)},
        {"sim_roqinit", reinterpret_cast<void**>(&p->sim_roqinit)},
        {"sim_roqfin", reinterpret_cast<void**>(&p->sim_roqfin)},
        {"sim_roqgethostattr", reinterpret_cast<void**>(&p->sim_roqgethostattr)},
    };
    for (const auto& s : symbols) {
        *s.slot = dlsym(p->handle, s.name);
        if (*s.slot == nullptr) {
            nq_logmsg(LOG_ERR, "%s: symbol %s cannot be found, NQX simulation is disabled", fn,
                      s.name);
            dlclose(p->handle);
            delete p;
            return -1;
        }
    }
    plugin = p;
    const char* version = plugin->sim_roqgetversion();
    nq_logmsg(LOG_INFO, "%s: loading roq simulation plugin, version %s", fn,
              version != nullptr ? version : "");
    return 0;
}

int sim_init() {
    static const char fn[] = "sim_init";
    if (traceOn())
        nq_logmsg(LOG_DEBUG, "%s: Entering...", fn);
    if (loadSimPlugin() != 0)
        return -1;
    simInitParams params = {};
    params.confDir = param(RQP_NQX_CONFDIR);
    params.clusterName = myClusterPtr != nullptr ? myClusterPtr->clusterName : nullptr;
    params.logClassMask = static_cast<int>(getLogClassMask_());
    params.logFunc = simLog;
    params.port = paramInt(RQP_NQB_QTA_PORT);
    params.timeout = paramInt(RQP_NQB_QTA_TIMEOUT);
    params.pollInterval = paramInt(RQP_NQX_CRAYLINUX_FRONT_NODES_POLL_INTERVAL);
    params.frontNodes = param(RQP_NQX_CRAYLINUX_FRONT_NODES);
    params.unitForLimits = getSizeUnit_() > 0 ? getSizeUnit_() : 0;
    params.reserved = 0;
    if (plugin->sim_roqinit(&params) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "sim_roqinit");
        dropPlugin();
        return -1;
    }
    initialised = true;
    return 0;
}

int simPluginLoaded() {
    return plugin != nullptr && initialised ? 1 : 0;
}

void resetSimPlugin_() {
    dropPlugin();
    periods = hostsPerPeriod = 0;
    period = -1;
}

int updateHostConf(hostNode* host, const simHostAttr* a, int mode) {
    static const char fn[] = "updateHostConf";
    if (host == nullptr || a == nullptr)
        return -1;
    statInfo& si = host->statInfo;
    si.maxCpus = a->maxCpus;
    si.maxMem = a->maxMem;
    si.maxSwap = a->maxSwap;
    si.maxTmp = a->maxTmp;
    si.nDisks = a->nDisks;
    si.cores_per_proc = a->cores;
    si.procCount2 = a->cores;
    si.threads_per_core = a->threadsPerCore;

    const int oldModel = host->hostModel;
    bool newType = false, newModel = false;
    if (host->hostType <= 0) {
        int t = a->hostType != nullptr ? findHostTypeNo(a->hostType) : -1;
        if (t < 0) {
            nq_logmsg(LOG_ERR, "%s: unknown host type <%s> for host %s, using <DEFAULT>", fn,
                      a->hostType != nullptr ? a->hostType : "NULL", host->hostName);
            t = 1;
        }
        setHostTypeNo(host, t);
        newType = true;
    }
    if (host->hostModel <= 0) {
        int m = 1;
        if (a->hostModel != nullptr) {
            m = findHostModelNo(a->hostModel);
            if (m < 0) {
                nq_logmsg(LOG_ERR, "%s: unknown host model <%s> for host %s, using <DEFAULT>", fn,
                          a->hostModel, host->hostName);
                m = 1;
            }
        }
        setHostModelNo(host, m);
        newModel = true;
    }
    // Hosts per model, kept in step with the model each host has now.
    auto inRange = [](int m) { return m >= 0 && m < NQ_MAX_MODELS; };
    if (mode != 2) {
        if (host->infoValid) {
            if (oldModel != host->hostModel && inRange(oldModel) && inRange(host->hostModel))
                moveModelRef(oldModel, host->hostModel);
        } else {
            countModelRef(host->hostModel);
        }
    }
    clusterNode* cl = myClusterPtr;
    if (newType) {
        if (host->hostType < 0) {
            setHostTypeNo(host, 0);
        } else if (host->hostType < NQ_MAX_TYPES) {
            snprintf(si.hostType, sizeof si.hostType, "%s", allInfo.hostTypes[host->hostType]);
            if (cl != nullptr)
                setClassBit(&cl->hostTypeBitMaps, &cl->typeBitWords, &cl->typeClass,
                            host->hostType);
        }
    }
    if (newModel) {
        if (host->hostModel < 0) {
            setHostModelNo(host, 0);
        } else if (inRange(host->hostModel)) {
            snprintf(si.hostArch, sizeof si.hostArch, "%s", allInfo.hostArchs[host->hostModel]);
            if (cl != nullptr)
                setClassBit(&cl->hostModelBitMaps, &cl->modelBitWords, &cl->modelClass,
                            host->hostModel);
        }
    }
    host->protoVersion = 2;
    if (myHostPtr != nullptr) {
        si.port = myHostPtr->statInfo.port;
        si.procCount1 = myHostPtr->statInfo.procCount1;
    }
    markHostInfoApplied(host);
    host->infoValid = 1;
    host->hostInfoClusters = 0;
    simTopology(host, a);
    return 0;
}

int updateHostLoad(hostNode* host, const simHostAttr* a) {
    static const char fn[] = "updateHostLoad";
    if (host == nullptr || a == nullptr)
        return -1;
    if (traceOn())
        nq_logmsg(LOG_DEBUG, "%s: Entering for %s ...", fn, host->hostName);
    restartSilentPasses(host);
    host->loadInfoClusters = 0;
    hostRowChanged(host);
    const int numIndx = allInfo.numIndx;
    keepHostStatus(host, kKeepStatus);
    clearHostBusyBits(host);
    std::vector<float> v(static_cast<size_t>(numIndx > SIM_NLOAD ? numIndx : SIM_NLOAD), kNoValue);
    for (int i = 0; i < SIM_SWP; i++)
        v[i] = a->load[i];
    const int unit = getSizeUnit_();
    for (int i : {SIM_SWP, SIM_MEM}) {
        float mb = a->load[i];
        v[i] = unit > 0 ? convertUnitValueFloat_(mb, 2, unit) : mb;
    }
    ingestHostLoad(v.data(), numIndx, allInfo.numUsrIndx, host);
    if (debugLevel >= 2)
        nq_logmsg(LOG_DEBUG,
                  "%s: Host %s: r15s=%f r1m=%f r15m=%f ut=%f pg=%f io=%f ls=%f it=%f tmp=%f "
                  "swp=%f mem=%f",
                  fn, host->hostName, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                  v[10]);
    return 0;
}

void setAvailQtaHosts() {
    static const char fn[] = "setAvailQtaHosts";
    const char* nodes = param(RQP_NQX_CRAYLINUX_FRONT_NODES);
    if (nodes == nullptr)
        return;
    std::string alive;
    std::string list(nodes);
    size_t at = 0;
    while (at < list.size()) {
        size_t b = list.find_first_not_of(" \t", at);
        if (b == std::string::npos)
            break;
        size_t e = list.find_first_of(" \t", b);
        std::string name = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
        at = e == std::string::npos ? list.size() : e;
        hostNode* h = findHostNodeByName(name.c_str());
        if (h == nullptr || h->lastLoadTime == 0 || h->status == nullptr)
            continue;
        if ((h->status[0] & 0x400000) || !(h->status[0] & 0x40000000))
            continue;
        if (hostTraceOn())
            nq_logmsg(LOG_DEBUG, "%s: host %s status=%d", fn, name.c_str(),
                      static_cast<int>(h->status[0]));
        alive += " " + name;
    }
    if (!alive.empty()) {
        setEnv_("NQX_CRAYLINUX_FRONT_NODES_ALIVE", alive.c_str());
        if (hostTraceOn())
            nq_logmsg(LOG_DEBUG, "%s: NQX_CRAYLINUX_FRONT_NODES are alive: %s", fn, alive.c_str());
    } else {
        if (hostTraceOn())
            nq_logmsg(LOG_DEBUG, "%s: NQX_CRAYLINUX_FRONT_NODES are all down", fn);
        setEnv_("NQX_CRAYLINUX_FRONT_NODES_ALIVE", "");
    }
}

// The plug-in's answer for one virtual node of the cluster; null for the
// local host, for a host that is no virtual node, and (with *unknown set)
// for a node the plug-in does not know.
static simHostAttr* askVnode(hostNode* h, int mode, const char* fn, bool* unknown,
                             const char* notVnode = "%s: host %s NOT a vnode. Move to next host") {
    if (h == myHostPtr)
        return nullptr;
    if (!(h->hostFlags & HFLAG_VNODE)) {
        if (hostTraceOn())
            nq_logmsg(LOG_DEBUG, notVnode, fn, h->hostName);
        return nullptr;
    }
    simHostAttr* a = askPlugin(h, mode);
    if (a == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: simulation module does not know the host %s", fn, h->hostName);
        *unknown = true;
    }
    return a;
}

void sim_updateHostInfo() {
    static const char fn[] = "sim_updateHostInfo";
    if (!simPluginLoaded() || myClusterPtr == nullptr)
        return;
    setAvailQtaHosts();
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        bool unknown = false;
        simHostAttr* a = askVnode(h, SIM_MODE_INFO, fn, &unknown);
        if (a == nullptr)
            continue;
        updateHostConf(h, a, h->infoValid ? 2 : 0);
        updateHostLoad(h, a);
    }
}

void sim_updateHostConf() {
    static const char fn[] = "sim_updateHostConf";
    if (!simPluginLoaded() || myClusterPtr == nullptr)
        return;
    setAvailQtaHosts();
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        bool unknown = false;
        simHostAttr* a = askVnode(h, SIM_MODE_CONF, fn, &unknown,
                                  "%s: host %s is NOT a vnode. Move to next host");
        if (a == nullptr) {
            if (!unknown)
                continue;
            resetHostToUnavailable(h);
            hostRowChanged(h);
            if (hostTraceOn())
                nq_logmsg(LOG_DEBUG, "%s: set vnode %s unavailable", fn, h->hostName);
            continue;
        }
        updateHostConf(h, a, 2);
    }
}

void sim_updateHostLoad() {
    static const char fn[] = "sim_updateHostLoad";
    if (!simPluginLoaded() || myClusterPtr == nullptr)
        return;
    if (periods == 0) {
        double p = sampleIntvl > 0 ? (hostInactivityLimit - 1) * exchIntvl / sampleIntvl : 1;
        // Fewer than one period would leave no share to refresh.
        periods = p >= 1 && p < INT_MAX ? static_cast<int>(p) : 1;
        int servers = 0;
        for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
            servers++;
        hostsPerPeriod = (servers + periods - 1) / periods;
    }
    period = period + 1 >= periods ? 0 : period + 1;
    hostNode* h = myClusterPtr->hostList;
    for (long skip = static_cast<long>(period) * hostsPerPeriod; h != nullptr && skip > 0; skip--)
        h = h->nextPtr;
    setAvailQtaHosts();
    for (int n = 0; h != nullptr && n < hostsPerPeriod; n++, h = h->nextPtr) {
        bool unknown = false;
        simHostAttr* a = askVnode(h, SIM_MODE_LOAD, fn, &unknown);
        if (a == nullptr) {
            if (!unknown)
                continue;
            resetHostToUnavailable(h);
            hostRowChanged(h);
            if (hostTraceOn())
                nq_logmsg(LOG_DEBUG, "%s: set vnode %s unavailable", fn, h->hostName);
            continue;
        }
        updateHostConf(h, a, 0);
        updateHostLoad(h, a);
    }
}
