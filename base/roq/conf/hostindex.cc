// Closing the load-index gap in the host records.
#include "base/roq/conf/hostindex.h"

#include <cstdint>
#include <initializer_list>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"

namespace {

void closeArray(float* values, int indx, int oldNumIndx) {
    if (values == nullptr)
        return;
    for (int i = indx; i + 1 < oldNumIndx; i++)
        values[i] = values[i + 1];
}

// Status words after word 0 hold one bit per load index.
bool indexBit(const uint32_t* status, int i) {
    return (status[1 + i / 32] >> (i % 32)) & 1u;
}

void setIndexBit(uint32_t* status, int i, bool on) {
    uint32_t bit = 1u << (i % 32);
    if (on)
        status[1 + i / 32] |= bit;
    else
        status[1 + i / 32] &= ~bit;
}

}  // namespace

void closeHostIndexGap(int indx, int oldNumIndx) {
    if (myClusterPtr == nullptr || indx < 0 || indx >= oldNumIndx)
        return;
    hostRowsChangedAll();
    for (hostNode* list : {myClusterPtr->hostList, myClusterPtr->clientList}) {
        for (hostNode* h = list; h != nullptr; h = h->nextPtr) {
            closeArray(h->busyThreshold, indx, oldNumIndx);
            closeArray(h->loadIndex, indx, oldNumIndx);
            closeArray(h->rawLoadIndex, indx, oldNumIndx);
            if (h->status == nullptr)
                continue;
            for (int i = indx; i + 1 < oldNumIndx; i++)
                setIndexBit(h->status, i, indexBit(h->status, i + 1));
            setIndexBit(h->status, oldNumIndx - 1, false);
        }
    }
}
