// Load sampling: the start-up steps on the load-index table.
#include "base/roq/load/loadsample.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/loadindex.h"

void copyBusyThresholds() {
    if (myHostPtr == nullptr || myHostPtr->busyThreshold == nullptr || liTable == nullptr)
        return;
    for (int i = 0; i < allInfo.numIndx && i < liTableSize; i++)
        liTable[i].busyThreshold = myHostPtr->busyThreshold[i];
}

void scaleExchgThresholds() {
    if (myHostPtr == nullptr || liTable == nullptr)
        return;
    int extra = myHostPtr->statInfo.maxCpus - 1;
    if (extra <= 0)
        return;
    static const double kStep[3] = {0.05, 0.04, 0.03};
    for (int i = R15S; i <= R15M; i++)
        liTable[i].exchThreshold =
            static_cast<float>(static_cast<double>(liTable[i].exchThreshold) + extra * kStep[i]);
}
