// The provisioning module's XML configuration file (vr_conf.<cluster>.xml):
// parameters, hypervisor resource groups and machine templates as the
// module reads them at start and at reconfiguration.  Every table the
// reading fills is emptied after each input.
#include <string>

#include <cstdarg>

#include "base/roq/conf/restable.h"
#include "fuzz/fuzzsupport.h"
#include "wmc/wmc.h"
#include "wmc/wmcconf.h"

namespace {

void quiet(int, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path =
        fuzz::writeFile("vr_conf.c1.xml", std::string(reinterpret_cast<const char*>(data), size));
    // Template resources are checked against the built-in resources.
    _gparams.log_handler = quiet;
    (void)wmc_initResTab(&allInfo);
    (void)wmc_init_zu_conf(path.c_str(), &_gparams);
    wmcFrameReset_();
    return 0;
}
