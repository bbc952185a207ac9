// Writers of the configured facts of host and cluster records for the
// layers above.
#include "base/roq/conf/hostfacts.h"

#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"

namespace {

// "" stands for "none".
int replaceFactText(char** slot, const char* text) {
    char* copy = nullptr;
    if (text != nullptr && text[0] != '\0' && (copy = strdup(text)) == nullptr)
        return -1;
    free(*slot);
    *slot = copy;
    return 0;
}

}  // namespace

void setHostTypeNo(hostNode* host, int typeNo) {
    host->hostType = static_cast<int16_t>(typeNo);
}

void setHostModelNo(hostNode* host, int modelNo) {
    host->hostModel = static_cast<int16_t>(modelNo);
}

void dropHostResource(hostNode* host, int j) {
    if (host == nullptr || j < 0 || host->resBitMaps == nullptr || j / 32 >= host->resBitWords)
        return;
    const uint32_t bit = 1u << (j % 32);
    host->resBitMaps[j / 32] &= ~bit;
    if (j < 32)
        host->resClass &= ~static_cast<int32_t>(bit);
}

bool widenHostResources(hostNode* host, int words, int keepWords) {
    if (words <= host->resBitWords)
        return true;
    const int from = keepWords < host->resBitWords ? keepWords : host->resBitWords;
    if (!growHostResWords(host, words))
        return false;
    for (int w = from; w < words; w++)
        host->resBitMaps[w] = host->DResBitMaps[w] = 0;
    return true;
}

bool setHostResources(hostNode* host, const uint32_t* has, const uint32_t* excl, int nRes,
                      bool* noMemory) {
    *noMemory = false;
    const int words = nRes / 32 + 1;
    if (!growHostResWords(host, words > host->resBitWords ? words : host->resBitWords)) {
        *noMemory = true;
        return false;
    }
    bool changed = false;
    const auto follow = [&changed](uint32_t* bits, uint32_t want, uint32_t bit) {
        if ((*bits ^ want) & bit) {
            *bits ^= bit;
            changed = true;
        }
    };
    for (int j = 0; j < nRes; j++) {
        const uint32_t bit = 1u << (j % 32);
        const int w = j / 32;
        follow(&host->resBitMaps[w], has[w], bit);
        follow(&host->DResBitMaps[w], excl[w], bit);
    }
    return changed;
}

void stampJoinTime(hostNode* host, time_t when) {
    if (host != nullptr)
        host->joinTime = when;
}

void openWeekWithoutRunWindow(hostNode* host) {
    for (int d = 1; d < WINDOW_DAYS; d++)
        if (host->runWindow.week[d] != nullptr)
            return;
    for (int d = 1; d < WINDOW_DAYS; d++)
        insertWindInterval(&host->runWindow.week[d], -1.0f, 25.0f);
}

void takeMasterHostNo(hostNode* host, int hostNo) {
    host->hostNo = hostNo;
}

int takeMasterEroqArgs(clusterNode* cluster, const char* args) {
    return replaceFactText(&cluster->eroqArgs, args);
}

int takeMasterRunWindow(hostNode* host, const char* windows, time_t nextChange,
                        const int dayCounts[WINDOW_DAYS], const float* intervals) {
    timeWindow& w = host->runWindow;
    if (replaceFactText(&w.windows, windows) != 0)
        return -1;
    if (w.windows == nullptr && (w.windows = strdup("-")) == nullptr)
        return -1;
    w.nextChange = nextChange;
    freeWeekWindows(w.week);
    const float* iv = intervals;
    for (int d = 0; d < WINDOW_DAYS; d++)
        for (int k = 0; k < dayCounts[d]; k++, iv += 2)
            if (d >= 1)
                insertWindInterval(&w.week[d], iv[0], iv[1]);
    return 0;
}

int takeMasterBusyThresholds(hostNode* host, const float* thresholds, int n) {
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    auto* busy = static_cast<float*>(resizeHostArray(host, host->busyThreshold, 0, bytes));
    if (busy == nullptr)
        return -1;
    memcpy(busy, thresholds, bytes);
    host->busyThreshold = busy;
    return 0;
}

void takeMasterHostFacts(hostNode* host, int rexPriority, uint32_t hostFlags) {
    host->rexPriority = rexPriority;
    takeHostFlags(host, hostFlags);
}
