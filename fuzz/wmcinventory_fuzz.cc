// The provisioning module's inventory snapshot (vr.inventory) as the module
// reads it back when the provisioning library does not answer.
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "wmc/event.h"
#include "wmc/eventrec.h"
#include "wmc/invsnap.h"
#include "wmc/prvlib.h"
#include "wmc/wmc.h"

namespace {

void quiet(int, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _gparams.log_handler = quiet;
    if (wmc_event_init("1.0", fuzz::privateDir().c_str(), nullptr) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile("vr.inventory", std::string(reinterpret_cast<const char*>(data), size));
    int nVms = 0, nHvs = 0, nPms = 0, nTemplates = 0;
    prvMachine **vms = nullptr, **hvs = nullptr, **pms = nullptr;
    prvTemplate** templates = nullptr;
    if (wmc_replay_inventoryLog(&nVms, &vms, &nHvs, &hvs, &nPms, &pms, &nTemplates, &templates) ==
        0)
        wmc_free_replayed_inventory(nVms, vms, nHvs, hvs, nPms, pms, nTemplates, templates);
    wmcEventRecReset_();
    return 0;
}
