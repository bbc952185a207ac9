// The resource table, its reordering after the shared file, the short
// resource lists and the predefined external resources.
//
// The table and the lists are plain heap arrays because the wire coders,
// the remote-cluster copies and the host bit arrays address them by index
// and pointer; every allocation failure while building them ends the daemon.
#include "base/roq/conf/restable.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/confsection.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hostindex.h"
#include "base/roq/conf/infofill.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/loadindexstore.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedres.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {
sharedInfo sharedInfoStore;
}  // namespace
const sharedInfo& allInfo = sharedInfoStore;

sharedInfo& allInfoToFill() {
    return sharedInfoStore;
}

sharedInfo& allInfoForTest_() {
    return sharedInfoStore;
}

namespace {
int resTableCapacity = 0;
}  // namespace
const int& resTableSize = resTableCapacity;
struct shortInfo shortInfo;
int setNprocsEnabled = 0;
namespace {
int eroqNeededFlag = 0;
}  // namespace
const int& eroqNeeded = eroqNeededFlag;

void setEroqNeeded(int needed) {
    eroqNeededFlag = needed;
}

// clang-format off
const resourceDef builtInResources[NUM_BUILTIN_RESOURCES + 1] = {
    {"r15s", "15-second CPU run queue length", RES_NUMERIC, RES_INCR, 0x47, 15},
    {"r1m", "1-minute CPU run queue length (alias: cpu)", RES_NUMERIC, RES_INCR, 0x47, 15},
    {"r15m", "15-minute CPU run queue length", RES_NUMERIC, RES_INCR, 0x47, 15},
    {"ut", "1-minute CPU utilization (0.0 to 1.0)", RES_NUMERIC, RES_INCR, 0x7, 15},
    {"pg", "Paging rate (pages/second)", RES_NUMERIC, RES_INCR, 0x7, 15},
    {"io", "Disk IO rate (Kbytes/second)", RES_NUMERIC, RES_INCR, 0x7, 15},
    {"ls", "Number of login sessions (alias: login)", RES_NUMERIC, RES_INCR, 0x7, 30},
    {"it", "Idle time (minutes) (alias: idle)", RES_NUMERIC, RES_DECR, 0x7, 30},
    {"tmp", "Disk space in /tmp (Mbytes)", RES_NUMERIC, RES_DECR, 0x7, 120},
    {"swp", "Available swap space (Mbytes) (alias: swap)", RES_NUMERIC, RES_DECR, 0x7, 15},
    {"mem", "Available memory (Mbytes)", RES_NUMERIC, RES_DECR, 0x7, 15},
    {"ncpus", "Number of CPUs", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"ndisks", "Number of local disks", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"maxmem", "Maximum memory (Mbytes)", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"maxswp", "Maximum swap space (Mbytes)", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"maxtmp", "Maximum /tmp space (Mbytes)", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"cpuf", "CPU factor", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"type", "Host type", RES_STRING, RES_NA, 0x105, 0},
    {"model", "Host model", RES_STRING, RES_NA, 0x105, 0},
    {"status", "Host status", RES_STRING, RES_NA, 0x105, 0},
    {"rexpri", "Remote execution priority", RES_NUMERIC, RES_NA, 0x105, 0},
    {"server", "NQX server host", RES_BOOLEAN, RES_NA, 0x105, 0},
    {"hname", "Host name", RES_STRING, RES_NA, 0x105, 0},
    {"", "", 0, 0, 0, 0},
};

const resourceDef predefinedResources[NUM_PREDEFINED_RESOURCES] = {
    {"tlu", "Time span since last update (Seconds)", RES_NUMERIC, RES_INCR, 0x106, 15},
    {"llu", "Last date and time of ROQ update (Seconds)", RES_NUMERIC, RES_INCR, 0x106, 15},
    {"nprocs", "Number of physical processors", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"ncores", "Number of cores per physical processor", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"nthreads", "Number of threads per processor core", RES_NUMERIC, RES_DECR, 0x105, 0},
    {"setnprocs", "Set the number of processors", RES_NUMERIC, RES_DECR, 0x305, 0},
    {"setncores", "Set the total number of cores", RES_NUMERIC, RES_DECR, 0x305, 0},
};
// clang-format on

// tlu and llu are mapped "[default]" (every host its own instance); the
// processor counts are on unless the parameter file says otherwise.
#define PREDEFINED_SWITCHES                                                           \
    {                                                                                 \
        {"[default]", 0}, {"[default]", 0}, {nullptr, 1}, {nullptr, 1}, {nullptr, 1}, \
            {nullptr, 0}, {nullptr, 0},                                               \
    }
predefinedResSwitch predefinedResSwitches[NUM_PREDEFINED_RESOURCES] = PREDEFINED_SWITCHES;

namespace {

const predefinedResSwitch kDefaultSwitches[NUM_PREDEFINED_RESOURCES] = PREDEFINED_SWITCHES;

const int kInitialResTableSize = 300;
const int kMaxPredefinedWords = 50;

// Allocated sizes of shortInfo's resource list and of each of its bit maps.
struct shortListState {
    int resNameCap = 0;
    int mapWords = 0;
};
shortListState gShort;

int mapWordsFor(int nRes) {
    return nRes / 32 + 1;
}

bool isDynamicNumeric(const resourceDef& d) {
    return d.valueType == RES_NUMERIC && (d.flags & RESF_DYNAMIC);
}

bool isLoadIndexRes(const resourceDef& d) {
    return isDynamicNumeric(d) && (d.flags & RESF_HOSTBASED);
}

void copyText(char* to, const char* from, size_t size) {
    snprintf(to, size, "%s", from ? from : "");
}

// Frees shortInfo's resource list and bit maps.
void freeShortLists() {
    if (shortInfo.resName != nullptr) {
        for (int i = 0; i < shortInfo.nRes; i++)
            free(shortInfo.resName[i]);
        free(shortInfo.resName);
    }
    free(shortInfo.stringResBitMaps);
    free(shortInfo.numericResBitMaps);
    shortInfo.resName = nullptr;
    shortInfo.stringResBitMaps = nullptr;
    shortInfo.numericResBitMaps = nullptr;
    shortInfo.nRes = 0;
    gShort = shortListState();
}

// Appends a copy of name to shortInfo's resource list, growing the list and
// its bit maps as needed.  The new index, or -1 without memory.
int appendShortRes(const char* name) {
    int n = shortInfo.nRes;
    if (n + 1 > gShort.resNameCap) {
        int cap = gShort.resNameCap < 1 ? 1 : 2 * gShort.resNameCap;
        if (cap < n + 1)
            cap = n + 1;
        void* grown = realloc(shortInfo.resName, cap * sizeof(char*));
        if (grown == nullptr)
            return -1;
        shortInfo.resName = static_cast<char**>(grown);
        gShort.resNameCap = cap;
    }
    int words = mapWordsFor(n + 1);
    if (words > gShort.mapWords) {
        size_t bytes = words * sizeof(uint32_t);
        void* s = realloc(shortInfo.stringResBitMaps, bytes);
        if (s == nullptr)
            return -1;
        shortInfo.stringResBitMaps = static_cast<uint32_t*>(s);
        void* m = realloc(shortInfo.numericResBitMaps, bytes);
        if (m == nullptr)
            return -1;
        shortInfo.numericResBitMaps = static_cast<uint32_t*>(m);
        for (int w = gShort.mapWords; w < words; w++) {
            shortInfo.stringResBitMaps[w] = 0;
            shortInfo.numericResBitMaps[w] = 0;
        }
        gShort.mapWords = words;
    }
    char* copy = strdup(name);
    if (copy == nullptr)
        return -1;
    shortInfo.resName[n] = copy;
    shortInfo.nRes = n + 1;
    return n;
}

void setBit(uint32_t* map, int bit) {
    map[bit / 32] |= 1u << (bit % 32);
}

// Appends a numeric resource to the short list, ending the daemon without
// memory; caller is the name the failure is reported under.
void addNumericShortRes(const char* caller, const char* name) {
    int at = appendShortRes(name);
    if (at < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", caller, "malloc");
        ExitOnLogoff(caller);
    }
    setBit(shortInfo.numericResBitMaps, at);
}

// Makes room for one more entry in the resource table.  0 or -1.
int resTableRoom(const char* caller) {
    if (allInfo.nRes < resTableSize)
        return 0;
    if (resTableSize < 1 || doubleResTable() < 0) {
        nq_logmsg(LOG_ERR, "%s: failed to doubleResTable", caller);
        return -1;
    }
    return 0;
}

}  // namespace

void initResTable() {
    static const char fname[] = "initResTable()";

    free(allInfo.resTable);
    sharedInfoStore.resTable =
        static_cast<resourceDef*>(calloc(kInitialResTableSize, sizeof(resourceDef)));
    if (allInfo.resTable == nullptr) {
        resTableCapacity = 0;
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        ExitOnLogoff(fname);
    }
    resTableCapacity = kInitialResTableSize;
    sharedInfoStore.numIndx = 0;
    sharedInfoStore.numUsrIndx = 0;
    int n = 0;
    for (; builtInResources[n].name[0] != '\0'; n++) {
        allInfo.resTable[n] = builtInResources[n];
        if (isDynamicNumeric(builtInResources[n]))
            sharedInfoStore.numIndx++;
    }
    sharedInfoStore.nRes = n;
}

int doubleResTable() {
    static const char fname[] = "doubleResTable()";

    if (resTableSize < 1)
        return -1;
    size_t bytes = 2 * static_cast<size_t>(resTableSize) * sizeof(resourceDef);
    void* grown = realloc(allInfo.resTable, bytes);
    if (grown == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", fname, "realloc", static_cast<int>(bytes));
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    sharedInfoStore.resTable = static_cast<resourceDef*>(grown);
    memset(allInfo.resTable + resTableSize, 0, resTableSize * sizeof(resourceDef));
    resTableCapacity *= 2;
    return 0;
}

namespace {

// Capacity for n entries: a smaller table is reallocated to exactly n,
// keeping its entries (the new ones are left for the caller to fill).  0,
// or -1 without memory (the table unchanged).
int reserveResTable(int n) {
    if (n <= resTableSize)
        return 0;
    auto* table = static_cast<resourceDef*>(
        realloc(allInfo.resTable, static_cast<size_t>(n) * sizeof(resourceDef)));
    if (table == nullptr)
        return -1;
    sharedInfoStore.resTable = table;
    resTableCapacity = n;
    return 0;
}

}  // namespace

int takeMasterResTable(const resourceDef* rows, int numRes, int numIndx, int numUsrIndx) {
    if (reserveResTable(numRes) < 0)
        return -1;
    for (int i = NBUILTINDEX; i < numRes; i++) {
        resourceDef& to = allInfo.resTable[i];
        const resourceDef& from = rows[i - NBUILTINDEX];
        memset(&to, 0, sizeof to);
        memcpy(to.name, from.name, sizeof to.name);
        to.name[sizeof to.name - 1] = '\0';
        to.valueType = from.valueType;
        to.orderType = from.orderType;
        to.flags = from.flags;
        to.interval = from.interval;
    }
    sharedInfoStore.nRes = numRes;
    sharedInfoStore.numIndx = numIndx;
    sharedInfoStore.numUsrIndx = numUsrIndx;
    return 0;
}

void resetResourceDef(resourceDef* def) {
    if (def == nullptr)
        return;
    def->name[0] = '\0';
    def->description[0] = '\0';
    def->valueType = -1;
    def->orderType = RES_NA;
    def->flags = RESF_HOSTBASED;
    def->interval = 0;
}

int valueTypeByName(const char* text) {
    static const char* const kNames[] = {"Boolean", "Numeric", "String"};
    if (text == nullptr)
        return -1;
    for (int i = 0; i < 3; i++)
        if (strcasecmp(text, kNames[i]) == 0)
            return i;
    return -1;
}

bool resourceOrderColumns(resourceDef* def, const char* increasing, const char* release,
                          const char* consumable, const char* reader, const char* fname,
                          int lineNum, const char* name, bool* ignoredIncreasing) {
    const bool numeric = def->valueType == RES_NUMERIC;
    auto given = [](const char* v) { return v != nullptr && *v != '\0'; };
    auto is = [](const char* v, const char* word) {
        return v != nullptr && strcasecmp(v, word) == 0;
    };
    *ignoredIncreasing = false;
    if (given(increasing)) {
        if (numeric) {
            if (is(increasing, "N")) {
                def->orderType = RES_DECR;
            } else if (is(increasing, "Y")) {
                def->orderType = RES_INCR;
            } else {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): INCREASING <%s> for resource <%s> is not valid; ignoring "
                          "resource <%s> in section resource",
                          reader, fname, lineNum, increasing, name, name);
                return false;
            }
        } else {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): INCREASING <%s> is not used by the resource <%s> with type "
                      "<%s>; ignoring INCREASING",
                      reader, fname, lineNum, increasing, name,
                      def->valueType == RES_BOOLEAN ? "BOOLEAN" : "STRING");
            *ignoredIncreasing = true;
        }
    } else if (numeric) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): No INCREASING specified for a numeric resource <%s>; ignoring "
                  "resource <%s> in section resource",
                  reader, fname, lineNum, name, name);
        return false;
    }

    if (given(release)) {
        if (!numeric) {
            nq_logmsg(LOG_ERR,
                      "doresources:%s(%d): RELEASE cannot be defined for resource <%s> which "
                      "isn't a numeric resource; ignoring resource <%s> in section resource",
                      fname, lineNum, name, name);
            return false;
        }
        if (is(release, "Y")) {
            def->flags |= RESF_RELEASE;
        } else if (!is(release, "N")) {
            nq_logmsg(LOG_ERR,
                      "doresources:%s(%d): RELEASE defined for resource <%s> should be 'Y', 'y', "
                      "'N' or 'n' not <%s>; ignoring resource <%s> in section resource",
                      fname, lineNum, name, release, name);
            return false;
        }
    } else if (numeric) {
        def->flags |= RESF_RELEASE;
    }

    if (given(consumable)) {
        if (!numeric) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): CONSUMABLE cannot be defined for resource <%s>. CONSUMABLE "
                      "must be a numeric resource; ignoring resource <%s> in section Resource",
                      reader, fname, lineNum, name, name);
            return false;
        }
        if (is(consumable, "N")) {
            def->flags |= RESF_NON_CONSUMABLE;
        } else if (!is(consumable, "Y")) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): CONSUMABLE defined for resource <%s> should be 'Y', 'y', 'N' "
                      "or 'n' not <%s>; ignoring resource <%s> in section Resource",
                      reader, fname, lineNum, name, consumable, name);
            return false;
        }
    } else if (!numeric) {
        def->flags |= RESF_NON_CONSUMABLE;
    }
    return true;
}

void setResBuiltInFlag(int row, bool on) {
    if (row < 0 || row >= allInfo.nRes || allInfo.resTable == nullptr)
        return;
    if (on)
        sharedInfoStore.resTable[row].flags |= RESF_BUILTIN;
    else
        sharedInfoStore.resTable[row].flags &= ~RESF_BUILTIN;
}

int findResTableNo(const char* name) {
    if (name == nullptr || allInfo.resTable == nullptr)
        return -1;
    for (int i = 0; i < allInfo.nRes; i++)
        if (strcmp(allInfo.resTable[i].name, name) == 0)
            return i;
    return -1;
}

int findShortInfoResNo(const char* name) {
    if (name == nullptr || shortInfo.resName == nullptr)
        return -1;
    for (int i = 0; i < shortInfo.nRes; i++)
        if (shortInfo.resName[i] != nullptr && strcmp(shortInfo.resName[i], name) == 0)
            return i;
    return -1;
}

int findLiIndex(const char* name) {
    for (int i = 0; i < allInfo.numIndx && i < liTableSize; i++)
        if (liNameMatches(i, name, 0))
            return i;
    return -1;
}

int isStaticValueRes(const resourceDef* def) {
    if (def == nullptr)
        return 0;
    return !(def->flags & RESF_BUILTIN) && !(def->flags & RESF_DYNAMIC) &&
           (def->valueType == RES_NUMERIC || def->valueType == RES_STRING);
}

void reCheckRes() {
    static const char fname[] = "reCheckRes()";

    // 1. Load indices first, then the other numeric, Boolean and String
    // resources, each group in table order.  An entry of no known value type
    // goes last rather than being lost.
    resourceDef* table = static_cast<resourceDef*>(calloc(resTableSize, sizeof(resourceDef)));
    if (table == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        ExitOnLogoff("reCheckRes");
    }
    const int n = allInfo.nRes;
    std::vector<bool> taken(n, false);
    int k = 0;
    auto pass = [&](auto wanted) {
        for (int i = 0; i < n; i++) {
            if (!taken[i] && wanted(allInfo.resTable[i])) {
                table[k++] = allInfo.resTable[i];
                taken[i] = true;
            }
        }
    };
    pass([](const resourceDef& d) { return isLoadIndexRes(d); });
    pass([](const resourceDef& d) { return d.valueType == RES_NUMERIC; });
    pass([](const resourceDef& d) { return d.valueType == RES_BOOLEAN; });
    pass([](const resourceDef& d) { return d.valueType == RES_STRING; });
    pass([](const resourceDef&) { return true; });
    free(allInfo.resTable);
    sharedInfoStore.resTable = table;

    // 2. The load indices are the leading group.
    sharedInfoStore.numIndx = 0;
    for (int i = 0; i < n; i++)
        if (isLoadIndexRes(table[i]))
            sharedInfoStore.numIndx++;

    // 3. The short list, with room for every resource.
    freeShortLists();
    int cap = n < 1 ? 1 : n;
    int words = mapWordsFor(n);
    shortInfo.resName = static_cast<char**>(calloc(cap, sizeof(char*)));
    shortInfo.stringResBitMaps = static_cast<uint32_t*>(calloc(words, sizeof(uint32_t)));
    shortInfo.numericResBitMaps = static_cast<uint32_t*>(calloc(words, sizeof(uint32_t)));
    if (shortInfo.resName == nullptr || shortInfo.stringResBitMaps == nullptr ||
        shortInfo.numericResBitMaps == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        ExitOnLogoff("reCheckRes");
    }
    gShort.resNameCap = cap;
    gShort.mapWords = words;

    // 4. The site's Boolean and String resources, in table order.
    for (int i = 0; i < n; i++) {
        const resourceDef& d = table[i];
        if ((d.flags & RESF_BUILTIN) || isDynamicNumeric(d))
            continue;
        if (d.valueType != RES_BOOLEAN && d.valueType != RES_STRING)
            continue;
        int at = appendShortRes(d.name);
        if (at < 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            ExitOnLogoff("reCheckRes");
        }
        if (d.valueType == RES_STRING)
            setBit(shortInfo.stringResBitMaps, at);
    }

    // 5. The model list.
    shortInfo.nModels = allInfo.nModels;
    for (int i = 0; i < allInfo.nModels && i < NQ_MAX_MODELS; i++) {
        shortInfo.hostModels[i] = sharedInfoStore.hostModels[i];
        shortInfo.cpuFactors[i] = allInfo.cpuFactor[i];
    }
}

void addNumericResIntoShortInfo(const char* name) {
    addNumericShortRes("addNumericResIntoShortInfo", name);
}

void adjIndx() {
    for (int s = 0; s < nSharedResources; s++) {
        const sharedResource* res = sharedResourceList[s];
        if (res == nullptr || res->resourceName == nullptr)
            continue;
        int k = findResTableNo(res->resourceName);
        if (k < 0)
            continue;
        resourceDef def = allInfo.resTable[k];
        if (def.valueType != RES_NUMERIC || !(def.flags & RESF_SHARED))
            continue;

        // 1. To the end of the table.
        memmove(&allInfo.resTable[k], &allInfo.resTable[k + 1],
                (allInfo.nRes - k - 1) * sizeof(resourceDef));
        allInfo.resTable[allInfo.nRes - 1] = def;

        // 2. Into the short list as a numeric resource.
        addNumericShortRes("adjIndx()", def.name);

        // 3. A dynamic one stops being a load index.
        if (!(def.flags & RESF_DYNAMIC))
            continue;
        int j = -1;
        for (int i = NBUILTINDEX; i < allInfo.numIndx && i < liTableSize; i++) {
            if (liNameMatches(i, def.name, 1)) {
                j = i;
                break;
            }
        }
        if (j < 0)
            continue;
        int oldNumIndx = allInfo.numIndx;
        liStruct* li = liTableToFill();
        free(li[j].name);
        memmove(&li[j], &li[j + 1], (oldNumIndx - j - 1) * sizeof(liStruct));
        memset(&li[oldNumIndx - 1], 0, sizeof(liStruct));
        closeHostIndexGap(j, oldNumIndx);
        sharedInfoStore.numUsrIndx--;
        sharedInfoStore.numIndx--;
    }
}

void initallInfo4WQNetwork() {
    static const struct {
        const char* name;
        const char* description;
    } kNetRes[] = {
        {"wqnsd", "Oruvan WQ WQNSD"},
        {"wq_network", "WQ Network Information"},
    };
    const char* text = roqParams[RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL].value;
    int interval = text ? atoi(text) : 15;

    for (const auto& r : kNetRes) {
        if (resTableRoom("initallInfo4WQNetwork") < 0)
            return;
        resourceDef* def = &allInfo.resTable[allInfo.nRes];
        resetResourceDef(def);
        copyText(def->name, r.name, sizeof def->name);
        copyText(def->description, r.description, sizeof def->description);
        def->valueType = RES_STRING;
        def->orderType = RES_NA;
        def->flags = RESF_DYNAMIC | RESF_HOSTBASED | RESF_SHARED | RESF_NON_CONSUMABLE;
        def->interval = interval;
        sharedInfoStore.nRes++;
    }
}

int appendLoadIndex(const char* caller, const char* name, int increasing) {
    if (allInfo.numUsrIndx + NBUILTINDEX >= liTableSize - 1) {
        long bytes = 0;
        if (liTableGrow(&bytes) < 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", caller, "malloc", static_cast<int>(bytes));
            return -1;
        }
    }
    char* copy = strdup(name ? name : "");
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", caller, "malloc", NQ_NAME_LEN);
        return -1;
    }
    liStruct& e = liTableToFill()[NBUILTINDEX + allInfo.numUsrIndx];
    free(e.name);
    e.name = copy;
    e.increasing = increasing ? 1 : 0;
    sharedInfoStore.numUsrIndx++;
    sharedInfoStore.numIndx++;
    return 0;
}

int addBuiltInExtRes() {
    static const char fname[] = "addBuiltInExtRes";

    for (int p = 0; p < NUM_PREDEFINED_RESOURCES; p++) {
        const resourceDef& row = predefinedResources[p];
        if (!predefinedResSwitches[p].enabled || findResTableNo(row.name) >= 0)
            continue;
        if (resTableRoom(fname) < 0)
            return 0;
        allInfo.resTable[allInfo.nRes] = row;
        if (row.valueType == RES_NUMERIC && row.interval > 0 &&
            appendLoadIndex(fname, row.name, row.orderType == RES_INCR) < 0)
            return 0;
        sharedInfoStore.nRes++;
    }
    return 1;
}

int isPredefinedExtRes(const char* name, const resourceDef** row) {
    if (name == nullptr)
        return 0;
    for (int p = 0; p < NUM_PREDEFINED_RESOURCES; p++) {
        if (predefinedResSwitches[p].enabled && strcmp(predefinedResources[p].name, name) == 0) {
            if (row != nullptr)
                *row = &predefinedResources[p];
            return 1;
        }
    }
    return 0;
}

int splitWords(char* text, int* count, char** words, int max) {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    int n = 0;
    if (text != nullptr && words != nullptr && max > 0) {
        char* p = text;
        while (*p != '\0' && blank(*p))
            p++;
        if (*p == '\0') {
            words[n++] = p;  // nothing but blanks: one empty word
        }
        while (*p != '\0' && n < max) {
            words[n++] = p;
            while (*p != '\0' && !blank(*p))
                p++;
            if (*p == '\0')
                break;
            *p++ = '\0';
            while (*p != '\0' && blank(*p))
                p++;
        }
    }
    if (count != nullptr)
        *count = n;
    return n;
}

void parsePredefinedResources() {
    const char* value = nqParamValue(NQP_ZEB_PREDEFINED_RESOURCES);
    if (value == nullptr)
        return;
    std::string text(value);
    char* words[kMaxPredefinedWords];
    int n = splitWords(&text[0], nullptr, words, kMaxPredefinedWords);

    bool matched = false;
    for (int w = 0; w < n; w++) {
        for (int p = 0; p < NUM_PREDEFINED_RESOURCES; p++) {
            if (strcasecmp(words[w], predefinedResources[p].name) != 0)
                continue;
            predefinedResSwitches[p].enabled = 1;
            if (predefinedResources[p].flags & RESF_SETNPROCS)
                setNprocsEnabled = 1;
            matched = true;
            break;
        }
    }
    if (!matched && (logClass2[LC2_TRACE] || logClass2[LC2_LIVECONF]))
        nq_logmsg(LOG_DEBUG, "There is no valid predefined resource in ZEB_PREDEFINED_RESOURCES");
}

void updateEroqNeeded() {
    if (eroqNeeded != 0 || allInfo.numUsrIndx <= 0)
        return;
    for (int i = NBUILTINDEX; i < allInfo.numIndx && i < allInfo.nRes; i++) {
        int flags = allInfo.resTable[i].flags;
        if ((flags & (RESF_DYNAMIC | RESF_HOSTBASED)) && (flags & RESF_RESMAP_ADDED)) {
            setEroqNeeded(1);
            return;
        }
    }
}

struct shortInfo* copyShortInfo(const struct shortInfo* source) {
    if (source == nullptr || source->nRes <= 0 || source->nTypes <= 0 || source->nModels <= 0)
        return nullptr;
    int nRes = source->nRes;
    int nTypes = source->nTypes > NQ_MAX_TYPES ? NQ_MAX_TYPES : source->nTypes;
    int nModels = source->nModels > NQ_MAX_MODELS ? NQ_MAX_MODELS : source->nModels;

    struct shortInfo* copy = static_cast<struct shortInfo*>(calloc(1, sizeof(struct shortInfo)));
    if (copy == nullptr)
        return nullptr;
    // One block: the resource-name pointers, then one name slot for every
    // resource, type and model name.
    size_t slots = static_cast<size_t>(nRes) + nTypes + nModels;
    size_t bytes = nRes * sizeof(char*) + slots * NQ_NAME_LEN;
    char* block = static_cast<char*>(calloc(1, bytes));
    if (block == nullptr) {
        free(copy);
        return nullptr;
    }
    copy->resName = reinterpret_cast<char**>(block);
    char* slot = block + nRes * sizeof(char*);
    auto take = [&slot](const char* name) {
        copyText(slot, name, NQ_NAME_LEN);
        char* at = slot;
        slot += NQ_NAME_LEN;
        return at;
    };
    for (int i = 0; i < nRes; i++)
        copy->resName[i] = take(source->resName ? source->resName[i] : nullptr);
    for (int i = 0; i < nTypes; i++)
        copy->hostTypes[i] = take(source->hostTypes[i]);
    for (int i = 0; i < nModels; i++) {
        copy->hostModels[i] = take(source->hostModels[i]);
        copy->cpuFactors[i] = source->cpuFactors[i];
    }
    copy->nRes = nRes;
    copy->nTypes = nTypes;
    copy->nModels = nModels;
    return copy;
}

void freeShortInfo(struct shortInfo* copy) {
    if (copy == nullptr)
        return;
    free(copy->resName);  // the block that holds every name
    free(copy);
}

const char* getExtResourcesVal(const char* resName) {
    (void)resName;
    nq_logmsg(LOG_ERR, "%s: external resource object is current not support in this platform",
              "getExtResourcesVal");
    return "-";
}

void setExtResourcesDefDefault(resourceDef* def, const char* file, int line) {
    if (def == nullptr)
        return;
    def->valueType = RES_STRING;
    def->flags |= RESF_DYNAMIC | RESF_EXTERNAL;
    def->interval = 60;
    copyText(def->description, "Fail to get external defined value, set to default",
             sizeof def->description);
    nq_logmsg(LOG_INFO,
              "%s: %s around line %d: Fail to get external resource %s definition, set to default",
              "setExtResourcesDefDefault", file ? file : "", line, def->name);
}

void resetResTable_() {
    free(allInfo.resTable);
    memset(&sharedInfoStore, 0, sizeof sharedInfoStore);
    resTableCapacity = 0;
    freeShortLists();
    memset(&shortInfo, 0, sizeof shortInfo);
    for (int p = 0; p < NUM_PREDEFINED_RESOURCES; p++)
        predefinedResSwitches[p] = kDefaultSwitches[p];
    setNprocsEnabled = 0;
    setEroqNeeded(0);
}
