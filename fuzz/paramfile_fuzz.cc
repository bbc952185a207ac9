// The parameter file reader: the first byte picks the file's name (nqx.conf,
// zeb.conf or nqx.sudoers, whose owner and mode rules apply too), the rest
// is the file.  The tables are put back after every input.
#include <cstdlib>

#include "fuzz/fuzzsupport.h"
#include "util/paramfile.h"
#include "util/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    static const char* const names[] = {"nqx.conf", "zeb.conf", "nqx.sudoers"};
    std::string path = fuzz::writeFile(names[in.byte() % 3], in.rest());
    (void)readfileconfenv(nqParams, nullptr, path.c_str(), nullptr);
    clearConfBadLine_();
    resetParamTables_();
    return 0;
}
