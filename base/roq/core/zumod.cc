// The VM provisioning adapter.  Host flags come from the host's resource
// bits, looked up by name in the short resource list.  The rest reads the
// module's inventory and writes what it finds into the local cluster's
// server host records, as a host's own load and configuration messages
// would.
#include "base/roq/core/zumod.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/statinfo.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/confinfo.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/place/placereq.h"
#include "msg/masterlist.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/sizeunit.h"
#include "wmc/replay.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcconf.h"

namespace {

int zumodInventoryInterval = 0;  // seconds between inventory updates
time_t zumodLastInventory = 0;   // 0: never
float* zumodLoadBuffer = nullptr;
int zumodLoadBufferSize = 0;
const wmc_hostParams* zumodStart = nullptr;  // tests: the module's start record
int zumodNoticeGiven = 0;                    // the inactive module's settings were reported once

constexpr float kNoValue = 2147483648.0f;  // a load value not known
constexpr int kUnitMB = 2;
// The peer version the module's configuration records claim.
constexpr int kZuVersion = 34;

bool vrDebug() {
    return logClass2 != nullptr && logClass2[LC2_VR];
}

bool empty(const char* s) {
    return s == nullptr || *s == '\0';
}

// Names of the template resources that stand for load values or the host
// type rather than for resources of the host.
bool specialResource(const char* name) {
    return strcmp(name, "type") == 0 || strcmp(name, "swp") == 0 || strcmp(name, "tmp") == 0;
}

bool sharedValueType(int type) {
    return type == ZU_RES_NUMERIC || type == ZU_RES_STRING;
}

// Takes the machine's host type for a host whose type the cluster file
// left open.
void _set_zu_hosttype(hostNode* host, const char* typeName) {
    if (host == nullptr || empty(typeName) || !(host->hostFlags & HFLAG_NO_TYPE))
        return;
    int t = findHostTypeNo(typeName);
    if (t < 0) {
        nq_logmsg(LOG_WARNING, "%s: Unknown host type <%s>", "_set_zu_hosttype", typeName);
        t = 0;
    }
    setHostTypeNo(host, t);
    storeHostTypeName(host, typeName);
    if (myClusterPtr != nullptr)
        setClassBit(&myClusterPtr->hostTypeBitMaps, &myClusterPtr->typeBitWords,
                    &myClusterPtr->typeClass, t);
}

// The machine's processors and memory as the host's static information;
// above 0 when the host's configuration changed.
int _update_hostconf(hostNode* host, const wmcMachine* m, int mode) {
    int mem = m->maxmem;
    const int unit = getSizeUnit_();
    if (unit != 0 && unit != kUnitMB && unit != -1 && mem > 0)
        mem = static_cast<int>(convertUnitValue_(static_cast<uint64_t>(mem), kUnitMB, unit));
    // Compared in the daemon's unit: the machine's figure in MB would never
    // equal a converted one.
    if (m->ncpus == host->statInfo.maxCpus && mem == host->statInfo.maxMem)
        return 0;
    statInfo s{};
    s.hostNo = host->hostNo;
    s.maxCpus = m->ncpus;
    s.maxMem = mem;
    s.cpuFactor = 1.0f;
    snprintf(s.hostType, sizeof s.hostType, "%s", m->hypertype != nullptr ? m->hypertype : "");
    s.procCount1 = 0;
    s.procCount2 = 1;
    s.cores_per_proc = 1;
    s.threads_per_core = 1;
    return updHostConf(host, &s, mode, kZuVersion);
}

// A load vector for the host from the machine, as if the host had sent it.
void _update_hostload(hostNode* host, const wmcMachine* m) {
    const int n = allInfo.numIndx;
    if (n <= 0)
        return;
    if (zumodLoadBuffer == nullptr || zumodLoadBufferSize < n) {
        free(zumodLoadBuffer);
        zumodLoadBufferSize = 0;
        zumodLoadBuffer = static_cast<float*>(calloc(static_cast<size_t>(n), sizeof(float)));
        if (zumodLoadBuffer == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "_update_hostload", "calloc");
            return;
        }
        zumodLoadBufferSize = n;
    }
    restartSilentPasses(host);
    clearHostBusyBits(host);
    hostRowChanged(host);
    for (int i = 0; i < n; i++)
        zumodLoadBuffer[i] = 0;
    if (MEM < n)
        zumodLoadBuffer[MEM] = m->mem < 1 ? kNoValue : static_cast<float>(m->mem);
    ingestHostLoad(zumodLoadBuffer, n, allInfo.numUsrIndx, host);
}

void updateConfAndLoad(hostNode* host, const wmcMachine* m, int mode) {
    static const char fname[] = "zumod_update_inventory";
    if (_update_hostconf(host, m, mode) > 0) {
        hostUpdateCounter++;
        if (vrDebug())
            nq_logmsg(LOG_DEBUG,
                      "%s: NQX Vennamo host %s configuration changes, need to update morvd", fname,
                      host->hostName);
    }
    _update_hostload(host, m);
}

void updateHost(hostNode* host, int mode) {
    static const char fname[] = "zumod_update_inventory";
    hostRowChanged(host);
    setHostStatusBits(host, VM_READY_BIT, false);
    const wmcMachine* m = wmc_getmachinebyid(host->hostName);
    if (m == nullptr) {
        if (vrDebug())
            nq_logmsg(LOG_DEBUG, "%s: zunda cluster module does not know the host %s", fname,
                      host->hostName);
        return;
    }
    const uint32_t type = m->type;
    const bool hv = (type & (WMC_MT_HV | WMC_MT_HVPM)) != 0;
    const bool pm = (type & (WMC_MT_PM | WMC_MT_HVPM)) != 0;
    const bool ready = hv ? m->state == WMC_MS_ON : (type & WMC_MT_PM) != 0;
    if (ready)
        setHostStatusBits(host, VM_READY_BIT, true);
    setHostFlagBits(host, ZUMOD_HFLAG_HYPERVISOR, hv);
    setHostFlagBits(host, ZUMOD_HFLAG_PHYSICAL, pm);
    const bool floating = (host->hostFlags & ZUMOD_HFLAG_FLOAT_CLIENT) != 0;
    if ((type & WMC_MT_HV) && !(type & (WMC_MT_PM | WMC_MT_HVPM))) {
        _set_zu_hosttype(host, m->hypertype);
        if (m->state == WMC_MS_ON) {
            updateConfAndLoad(host, m, mode);
        } else {
            if (vrDebug())
                nq_logmsg(LOG_DEBUG, "%s: Vennamo host %s is not on state <%d>", fname,
                          host->hostName, m->state);
            // The master counts the host unavailable from its next pass on.
            setSilentPasses(host, hostInactivityLimit + retryLimit);
        }
    } else if ((type & WMC_MT_PM) && !(type & (WMC_MT_HV | WMC_MT_HVPM))) {
        if (vrDebug())
            nq_logmsg(LOG_DEBUG2,
                      "%s: NQX Vennamo host %s is running in physical machine mode, waiting for "
                      "slave roq reporting machine load information",
                      fname, host->hostName);
        if (!floating)
            updateConfAndLoad(host, m, mode);
    } else if (hv && pm) {
        if ((host->hostFlags & ZUMOD_HFLAG_HYPERVISOR) && (host->hostFlags & ZUMOD_HFLAG_PHYSICAL))
            _set_zu_hosttype(host, m->hypertype);
        if (!floating)
            updateConfAndLoad(host, m, mode);
    }
}

}  // namespace

int zumod_startup() {
    static const char fname[] = "zumod_startup";
    if (!zumodEnabled && !zumodNoticeGiven) {
        // The module's settings ask for something this program never does:
        // say so once instead of leaving the administrator to guess.
        const char* confdir = getVrConfDir_();
        if (confdir != nullptr && *confdir != '\0') {
            nq_logmsg(LOG_NOTICE,
                      "%s: NQX_VR_CONFDIR is set (%s), but this program does not start the VM "
                      "provisioning module; its settings are ignored",
                      fname, confdir);
            zumodNoticeGiven = 1;
        }
    }
    if (!zumodEnabled || zumodStart == nullptr)
        return 0;
    // The adapter is the module's host: the module logs into the daemon's
    // log and tells it when a machine's template changes.
    wmc_hostParams p = *zumodStart;
    if (p.log_handler == nullptr)
        p.log_handler = zumod_log_handler;
    if (p.update_host_resources == nullptr)
        p.update_host_resources = [](void* m, void* oldT, void* newT) {
            zumod_update_host_resources(static_cast<const wmcMachine*>(m),
                                        static_cast<const wmcTemplate*>(oldT),
                                        static_cast<const wmcTemplate*>(newT));
        };
    if (p.resource_table == nullptr)
        p.resource_table = &allInfo;
    int rc = wmc_init(&p);
    if (rc == 0 && !(p.mode & (WMC_MODE_CONF_ONLY | WMC_MODE_INVENTORY_ONLY)) &&
        wmc_recover_events(1) != 0) {
        // Requests in flight before a stop live only in the event log: a
        // module that cannot read them back must not run without them.
        nq_logmsg(LOG_ERR, "%s: failed wmc_recover_events()", fname);
        wmc_fini();
        rc = -1;
    }
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: failed wmc_init(), provisioning adapter disabled", fname);
        zumodEnabled = 0;
        return -1;
    }
    return 0;
}

void zumod_fini() {
    if (zumodEnabled)
        wmc_fini();
}

void zumod_update_inventory(int mode) {
    static const char fname[] = "zumod_update_inventory";
    if (!zumodEnabled)
        return;
    const time_t now = pfTime();
    if (now - zumodLastInventory < zumodInventoryInterval)
        return;
    const int rc = zumodLastInventory != 0 ? wmc_update_inventory(1) : wmc_force_update_inventory();
    if (rc < 0 && vrDebug())
        nq_logmsg(LOG_DEBUG, "%s: failed to update the inventory", fname);
    if (myClusterPtr != nullptr)
        for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
            if (h != myHostPtr && (h->hostFlags & HFLAG_VRHOST) && h->hostName != nullptr)
                updateHost(h, mode);
    zumodLastInventory = now;
    wmc_post_update_hook();
}

int zumod_host_is_ready(const hostNode* host) {
    return host != nullptr && host->status != nullptr && (host->status[0] & VM_READY_BIT) ? 1 : 0;
}

int zumod_is_inventory_ready() {
    return wmc_get_state() & WMC_STATE_INVENTORY;
}

int zumod_update_host_resources_byname(const char* hostName) {
    static const char fname[] = "zumod_update_host_resources_byname";
    if (!zumodEnabled)
        return 0;
    if (empty(hostName))
        return -1;
    const wmcMachine* m = wmc_getmachinebyhname(hostName);
    if (m == nullptr) {
        if (vrDebug())
            nq_logmsg(LOG_DEBUG, "%s: machine not found for host %s", fname, hostName);
        return -1;
    }
    if (empty(m->templatename)) {
        if (vrDebug())
            nq_logmsg(LOG_DEBUG, "%s: empty template name for host %s", fname, hostName);
        return -1;
    }
    return zumod_update_host_resources(m, nullptr, wmc_get_template_resources(m->templatename));
}

int zumod_update_host_resources(const wmcMachine* machine, const wmcTemplate* oldResources,
                                const wmcTemplate* newResources) {
    static const char fname[] = "zumod_update_host_resources";
    if (machine == nullptr || empty(machine->hname) || newResources == nullptr ||
        myClusterPtr == nullptr)
        return -1;
    hostNode* host = findServerNodeInCluster(myClusterPtr, machine->hname);
    if (host == nullptr)
        return -1;
    if (vrDebug())
        nq_logmsg(LOG_DEBUG2, "%s: entering ... <%s>", fname, machine->hname);
    const int before = getNumSharedInstances();
    if (oldResources != nullptr)
        for (int i = 0; i < oldResources->nresources; i++) {
            const zuResAttr* r = oldResources->resources[i];
            if (r != nullptr && r->name != nullptr && sharedValueType(r->type))
                removeHostFromSharedResourceByName(host, r->name);
        }
    // The host keeps none of the template resources but those of its new
    // template.
    wmcRestabIter it;
    for (wmc_restab_iter_init(&it); wmc_restab_iter_valid(&it); wmc_restab_iter_next(&it)) {
        const char* name = wmc_restab_iter_name(&it);
        if (name == nullptr || specialResource(name))
            continue;
        const int j = findShortInfoResNo(name);
        if (j < 0)
            continue;
        dropHostResource(host, j);
        if (oldResources == nullptr && sharedValueType(wmc_restab_iter_type(&it)))
            removeHostFromSharedResourceByName(host, name);
    }
    for (int i = 0; i < newResources->nresources; i++) {
        const zuResAttr* r = newResources->resources[i];
        if (r == nullptr || r->name == nullptr)
            continue;
        const char* value = r->value != nullptr ? r->value : "";
        if (strcmp(r->name, "type") == 0) {
            const int t = findHostTypeNo(value);
            if (t > 0)
                setHostTypeNo(host, t);
            continue;
        }
        if (strcmp(r->name, "swp") == 0 || strcmp(r->name, "tmp") == 0) {
            const float v = strtof(value, nullptr);
            const int index = r->name[0] == 's' ? SWP : TMP;
            if (v > 0 && index < allInfo.numIndx) {
                setHostLoadValue(host, index, v);
                hostRowChanged(host);
            }
            continue;
        }
        const int j = findShortInfoResNo(r->name);
        if (j < 0) {
            nq_logmsg(LOG_WARNING, "%s: Bad resouce name <%s>", fname, r->name);
            continue;
        }
        if (sharedValueType(r->type))
            addHostToSharedResourceByName(host, r->name, value);
        else
            setHostResBit(host, j, 0);
    }
    if (getNumSharedInstances() > before)
        setupHostNodeResBitArrays();
    return 0;
}

int zumod_update_shortInfo() {
    wmcRestabIter it;
    for (wmc_restab_iter_init(&it); wmc_restab_iter_valid(&it); wmc_restab_iter_next(&it)) {
        const char* name = wmc_restab_iter_name(&it);
        const int type = wmc_restab_iter_type(&it);
        if (name == nullptr || specialResource(name) || findShortInfoResNo(name) >= 0)
            continue;
        if (type == ZU_RES_BOOLEAN || type == ZU_RES_NUMERIC)
            addNumericResIntoShortInfo(name);
    }
    return 0;
}

int zumod_can_ve_get_removed(const char* hostName) {
    if (empty(hostName))
        return 1;
    const wmcMachine* m = wmc_getmachinebyhname(hostName);
    if (m == nullptr) {
        if (vrDebug())
            nq_logmsg(LOG_DEBUG, "%s: machine not found for host %s", "zumod_can_ve_get_removed",
                      hostName);
        return 1;
    }
    if (m->state == WMC_MS_SUSPENDING || m->state == WMC_MS_SUSPEND)
        return 0;
    if (!empty(m->hyperid) && zumod_is_vrhost(m->hyperid))
        return 0;
    return 1;
}

int zumod_is_vrhost(const char* hostName) {
    if (empty(hostName) || myClusterPtr == nullptr)
        return 0;
    const hostNode* host = findServerNodeInCluster(myClusterPtr, hostName);
    return host != nullptr && (host->hostFlags & HFLAG_VRHOST) ? 1 : 0;
}

void zumod_log_handler(int level, const char* format, va_list args) {
    char buf[16384];
    vsnprintf(buf, sizeof buf, format != nullptr ? format : "", args);
    nq_logmsg(level, "%s", buf);
}

void zumodSetEnabled_(int enabled, int inventoryInterval, const wmc_hostParams* start) {
    zumodEnabled = enabled;
    zumodInventoryInterval = inventoryInterval;
    zumodStart = start;
}

void zumodReset_() {
    zumodEnabled = 0;
    zumodNoticeGiven = 0;
    zumodInventoryInterval = 0;
    zumodLastInventory = 0;
    zumodStart = nullptr;
    free(zumodLoadBuffer);
    zumodLoadBuffer = nullptr;
    zumodLoadBufferSize = 0;
}
