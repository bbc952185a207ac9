// A provisioning request's text, as a submitter hands it in: read into
// sub-requests, written back, and freed.
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "wmc/provmgr.h"
#include "wmc/wmc.h"

namespace {

void quiet(int, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _gparams.log_handler = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sList* subs = wmc_prov_request_from_str(text.c_str());
    if (subs == nullptr)
        return 0;
    free(wmc_prov_request_to_str(subs));
    void* d;
    while ((d = slistPop(subs)) != nullptr)
        wmc_free_prov_subrequest(static_cast<provSubRequest*>(d));
    slistDestroy(subs);
    return 0;
}
