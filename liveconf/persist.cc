// The persistence check mode of live reconfiguration: in check mode a live
// change must never be written to the cluster file.
#include "liveconf/persist.h"

namespace {
int gCheckMode = 0;
}

void LiC_setPersistCheckMode(int checkMode) {
    gCheckMode = checkMode;
}

int LiC_getPersistCheckMode() {
    return gCheckMode;
}
