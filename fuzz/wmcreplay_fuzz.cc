// The provisioning module's event log replayed at start-up: each record
// read by the replay's buffered reader is applied to the provisioning
// manager's requests and the inventory's host controls, as after a
// restart.  The manager and the inventory start empty for every input.
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "wmc/event.h"
#include "wmc/eventrec.h"
#include "wmc/provmgr.h"
#include "wmc/replay.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"

namespace {

void quiet(int, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _gparams.log_handler = quiet;
    // No inventory worker thread: the replay alone is under test.
    _gparams.disable_asynch = 1;
    if (wmc_event_init("1.0", fuzz::privateDir().c_str(), nullptr) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile("vr.events", std::string(reinterpret_cast<const char*>(data), size));
    if (_wmc_resmgr_init() != 0 || wmc_provmgr_init() != 0)
        abort();
    (void)wmc_replay_events(0, 0, 0);
    wmc_provmgr_fini();
    _wmc_resmgr_fini();
    wmc_set_last_reqId(0);
    wmcMstateReset_();
    wmcEventRecReset_();
    return 0;
}
