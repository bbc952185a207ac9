// The client's kept daemon channels.  Only the forgetting of them exists
// so far; the request path that opens and uses them builds on this state.

#include "msg/callroq.h"

namespace {

// PRIMARY, MASTER, UNBOUND and TCP; -1 while none is open.
int roqChans[4] = {-1, -1, -1, -1};

}  // namespace

void resetRoqChans_() {
    for (int& chan : roqChans)
        chan = -1;
}
