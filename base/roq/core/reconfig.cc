// Re-execution.  First form: the call is recorded and the daemon ends
// through the fatal exit, so that the service manager starts it afresh;
// the re-execution in place with the host's lock state takes its place.
#include "base/roq/core/reconfig.h"

#include "base/roq/core/callrecord.h"
#include "base/roq/core/exit.h"

void reconfig() {
    recordCall("reconfig()");
    ExitOnLogoff("reconfig");
}
