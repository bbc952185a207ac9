// Closing the load-index gap in the host records.
#include "base/roq/conf/hostindex.h"

void closeHostIndexGap(int indx, int oldNumIndx) {
    // No host record holds per-index arrays yet: the host table fills this
    // in when it creates them.
    (void)indx;
    (void)oldNumIndx;
}
