// The load-index table and its built-in entries.
//
// The table is a plain heap array because other modules grow it with
// realloc, move entries within it and free the names of the entries they
// remove; every name is therefore a malloc'd text.
#include "base/roq/conf/loadindex.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/loadindexstore.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/startvars.h"
#include "util/errors.h"
#include "util/logger.h"

static_assert(sizeof(liStruct) == 48, "the table's element size is part of its messages");

namespace {
// The read-only names below must bind to these very pointers, so they are
// stored as pointers to const; the rows and the extra load are heap memory,
// never const objects, and this file's stores write them through a cast.
const liStruct* liTableRows = nullptr;
const float* extraLoadValues = nullptr;
int liTableEntries = 0;
int extraLoadEntries = 0;
int firstSampleIn = 0;

liStruct* liRowsToWrite() {
    return const_cast<liStruct*>(liTableRows);
}

float* extraLoadToWrite() {
    return const_cast<float*>(extraLoadValues);
}

}  // namespace
const liStruct* const& liTable = liTableRows;
const int& liTableSize = liTableEntries;
const float* const& extraLoad = extraLoadValues;
int tluIndex = -1;
const int& firstLoadSampled = firstSampleIn;

void noteFirstLoadSampled() {
    firstSampleIn = 1;
}

void setFirstLoadSampledForTest_(int sampled) {
    firstSampleIn = sampled;
}

namespace {

struct builtInIndex {
    const char* name;
    uint8_t increasing;
    float scaleA, scaleB, jobLoad, jobLoadLimit, valueSent, exchThreshold, orderThreshold;
};

const builtInIndex kBuiltIns[NBUILTINDEX] = {
    {"R15S", 1, 0.3f, 0.1f, 0.2f, 0.4f, 0, 0.25f, 0.1f},
    {"R1M", 1, 0.15f, 0.1f, 0.2f, 0.4f, 0, 0.25f, 0.1f},
    {"R15M", 1, 0.15f, 0.1f, 0.2f, 0.4f, 0, 0.25f, 0.1f},
    {"UT", 1, 1.0f, 1.0f, 0.1f, 0.2f, 0, 0.15f, 0.1f},
    {"PG", 1, 2.5f, 1.5f, 0.8f, 1.5f, 0, 1.0f, 5.0f},
    {"IO", 1, 80, 40, 15, 25, 0, 25, 5.0f},
    {"LS", 1, 3, 3, 0, 0, 0, 0, 1.0f},
    {"IT", 0, 6000, 6000, 0, 0, 0, 1.0f, 5.0f},
    {"TMP", 0, 2, 2, -0.2f, -0.5f, 0, 1.0f, 2.0f},
    {"SMP", 0, 10, 10, -0.5f, -1.5f, 0, 1.0f, 2.0f},
    {"MEM", 0, 9000, 9000, -0.5f, -1.0f, 0, 1.0f, 3.0f},
};

const int kInitialSize = 16;

// Whether lookUpTluIndex has looked "tlu" up.
bool tluLookedUp = false;

}  // namespace

void initLiStruct() {
    static const char fname[] = "initLiStruct";

    if (liTableRows == nullptr) {
        liTableRows = static_cast<liStruct*>(calloc(kInitialSize, sizeof(liStruct)));
        if (liTableRows == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "calloc",
                      static_cast<int>(kInitialSize * sizeof(liStruct)));
            // Every reader indexes the built-ins without a check.
            ExitOnLogoff(fname);
        }
        liTableEntries = kInitialSize;
    }
    for (int i = 0; i < NBUILTINDEX; i++) {
        const builtInIndex& b = kBuiltIns[i];
        liStruct& e = liRowsToWrite()[i];
        char* name = strdup(b.name);
        if (name == nullptr) {
            // Keep the entry's previous name rather than leave it nameless.
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc",
                      static_cast<int>(strlen(b.name) + 1));
        } else {
            free(e.name);
            e.name = name;
        }
        e.increasing = b.increasing;
        e.scaleA = b.scaleA;
        e.scaleB = b.scaleB;
        e.jobLoad = b.jobLoad;
        e.jobLoadLimit = b.jobLoadLimit;
        e.valueSent = b.valueSent;
        e.exchThreshold = b.exchThreshold;
        e.orderThreshold = b.orderThreshold;
    }
}

void initMiscLiStruct() {
    static const char fname[] = "initMiscLiStruct";
    const int n = allInfo.numIndx > 0 ? allInfo.numIndx : NBUILTINDEX;

    float* extra = static_cast<float*>(calloc(static_cast<size_t>(n), sizeof(float)));
    if (extra == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "calloc",
                  static_cast<int>(n * sizeof(float)));
        ExitOnLogoff(fname);
    }
    free(extraLoadToWrite());
    extraLoadValues = extra;
    extraLoadEntries = n;

    // Entries past numIndx hold no index; their names go before the table
    // shrinks to its final size.
    if (resizeLiTable(n) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "realloc",
                  static_cast<int>(n * sizeof(liStruct)));
        // A short table would be read past its end by every per-index loop.
        ExitOnLogoff(fname);
    }
    for (int i = NBUILTINDEX; i < n; i++) {
        liStruct& e = liRowsToWrite()[i];
        e.scaleA = 9000;
        e.scaleB = 9000;
        e.jobLoad = 0;
        e.jobLoadLimit = 0;
        e.valueSent = 0;
        e.exchThreshold = 0.0001f;
        e.orderThreshold = 0.0001f;
    }
}

int findIndexNameNo(const char* name) {
    if (name == nullptr)
        return -1;
    const int n = allInfo.numIndx;
    char** names = myClusterPtr != nullptr ? myClusterPtr->indexNames : nullptr;
    for (int i = 0; i < n; i++) {
        if (names == nullptr) {
            if (liNameMatches(i, name, 1))
                return i;
            continue;
        }
        const char* own = names[i];
        if (own == nullptr)
            continue;
        if (strcasecmp(own, name) == 0)
            return i;
        if (i == SWP && strcmp(own, "SMP") == 0 && strcasecmp(name, "swp") == 0)
            return i;
    }
    return -1;
}

int copyIndexNamesToCluster(clusterNode* cluster, int n) {
    if (n < 0)
        n = 0;
    char** names = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    for (int i = 0; names != nullptr && i < n; i++) {
        const char* name = i < liTableSize ? liTable[i].name : nullptr;
        names[i] = strdup(name != nullptr ? name : "");
        if (names[i] == nullptr) {
            for (int j = 0; j < i; j++)
                free(names[j]);
            free(names);
            names = nullptr;
        }
    }
    if (names == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    if (cluster->indexNames != nullptr) {
        for (char** p = cluster->indexNames; *p != nullptr; p++)
            free(*p);
        free(cluster->indexNames);
    }
    cluster->indexNames = names;
    return 0;
}

int lookUpTluIndex() {
    if (!tluLookedUp) {
        tluLookedUp = true;
        tluIndex = isPredefinedExtRes("tlu", nullptr) ? findIndexNameNo("tlu") : -1;
    }
    return tluIndex;
}

int liTableGrow(long* newBytes) {
    long newSize = liTableSize < 1 ? kInitialSize : 2L * liTableSize;
    long bytes = newSize * static_cast<long>(sizeof(liStruct));
    if (newBytes)
        *newBytes = bytes;
    void* grown = realloc(liRowsToWrite(), static_cast<size_t>(bytes));
    if (grown == nullptr) {
        nqerrno = NQE_NO_MEM;
        errno = ENOMEM;
        return -1;
    }
    liTableRows = static_cast<liStruct*>(grown);
    memset(liRowsToWrite() + liTableSize, 0, (newSize - liTableSize) * sizeof(liStruct));
    liTableEntries = static_cast<int>(newSize);
    return 0;
}

int nameSiteIndices(int n) {
    for (int i = NBUILTINDEX; i < n && i < liTableSize; i++) {
        char* name = strdup(allInfo.resTable[i].name);
        if (name == nullptr)
            return -1;
        liStruct& e = liRowsToWrite()[i];
        free(e.name);
        e.name = name;
        e.increasing = allInfo.resTable[i].orderType == RES_INCR ? 1 : 0;
    }
    return 0;
}

int resizeLiTable(int n) {
    for (int i = n; i < liTableSize; i++) {
        free(liRowsToWrite()[i].name);
        liRowsToWrite()[i].name = nullptr;
    }
    void* grown = realloc(liRowsToWrite(), static_cast<size_t>(n) * sizeof(liStruct));
    if (grown == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    liTableRows = static_cast<liStruct*>(grown);
    if (n > liTableSize)
        memset(liRowsToWrite() + liTableSize, 0,
               static_cast<size_t>(n - liTableSize) * sizeof(liStruct));
    liTableEntries = n;
    return 0;
}

int liNameMatches(int pos, const char* name, int anyCase) {
    if (liTable == nullptr || pos < 0 || pos >= liTableSize || name == nullptr ||
        liTable[pos].name == nullptr)
        return 0;
    const char* own = liTable[pos].name;
    auto same = [anyCase](const char* a, const char* b) {
        return (anyCase ? strcasecmp(a, b) : strcmp(a, b)) == 0;
    };
    if (same(own, name))
        return 1;
    // The swap index keeps its historical table name; the resource table
    // and every configuration file call it "swp".
    return pos == SWP && strcmp(own, "SMP") == 0 && same("swp", name);
}

void resetLiTable_() {
    if (liTableRows != nullptr) {
        for (int i = 0; i < liTableSize; i++)
            free(liRowsToWrite()[i].name);
        free(liRowsToWrite());
    }
    liTableRows = nullptr;
    liTableEntries = 0;
    free(extraLoadToWrite());
    extraLoadValues = nullptr;
    extraLoadEntries = 0;
    tluIndex = -1;
    tluLookedUp = false;
    firstSampleIn = 0;
}

liStruct* liTableForTest_() {
    return liRowsToWrite();
}

liStruct* liTableToFill() {
    return liRowsToWrite();
}

void storeLiValuesSent(const float* values, int n) {
    for (int i = 0; i < n && i < liTableSize; i++)
        liRowsToWrite()[i].valueSent = values[i];
}

void storeLiCurrentValue(int i, float value) {
    if (i >= 0 && i < liTableSize)
        liRowsToWrite()[i].currentValue = value;
}

void storeLiBusyThresholds(const float* thresholds, int n) {
    for (int i = 0; i < n && i < liTableSize; i++)
        liRowsToWrite()[i].busyThreshold = thresholds[i];
}

void storeLiExchThreshold(int i, float threshold) {
    if (i >= 0 && i < liTableSize)
        liRowsToWrite()[i].exchThreshold = threshold;
}

void storeExtraLoad(int i, float value) {
    if (i >= 0 && i < extraLoadEntries)
        extraLoadToWrite()[i] = value;
}
