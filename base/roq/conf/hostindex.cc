// Closing the load-index gap in the host records.
#include "base/roq/conf/hostindex.h"

#include <cstring>
#include <initializer_list>

#include "base/roq/conf/clusterrec.h"

namespace {

void closeGap(float* values, int indx, int oldNumIndx) {
    if (values == nullptr)
        return;
    memmove(&values[indx], &values[indx + 1],
            static_cast<size_t>(oldNumIndx - indx - 1) * sizeof(float));
}

}  // namespace

void closeHostIndexGap(int indx, int oldNumIndx) {
    if (myClusterPtr == nullptr || indx < 0 || indx >= oldNumIndx)
        return;
    for (hostNode* list : {myClusterPtr->hostList, myClusterPtr->clientList}) {
        for (hostNode* h = list; h != nullptr; h = h->nextPtr) {
            closeGap(h->busyThreshold, indx, oldNumIndx);
            closeGap(h->loadIndex, indx, oldNumIndx);
            closeGap(h->rawLoadIndex, indx, oldNumIndx);
        }
    }
}
