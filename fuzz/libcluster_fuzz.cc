// The cluster file as the library's reader (nq_readcluster_ex) reads it
// with the resource table of a good shared file, administrator names
// looked up or not as the first byte says.
#include "base/roq/conf/libcluster.h"
#include "base/roq/conf/libshared.h"
#include "fuzz/fuzzsupport.h"

#include <cstdlib>

namespace {

const char kShared[] =
    "Begin HostType\nTYPENAME\nNTX64\nLINUX\nEnd HostType\n"
    "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\nX64 60 (EM64T_2400)\nPC 10 ()\n"
    "End HostModel\n"
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
    "fs Boolean - - (File server)\nscratch Numeric - Y (Scratch)\n"
    "lic Numeric 60 N (Licences)\nEnd Resource\n"
    "Begin Cluster\nCLUSTERNAME SERVERS\nc1 (hosta)\nEnd Cluster\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int lookup = in.byte() & 1;
    const std::string text = in.rest();
    if (fuzz::manyHostNames(text))
        return 0;
    nqSharedConfig* shared = nq_readshared(fuzz::writeFile("nqx.shared", kShared).c_str());
    if (shared == nullptr)
        abort();
    (void)nq_readcluster_ex(fuzz::writeFile("nqx.cluster.c1", text).c_str(), shared->info, lookup);
    nqlib::resetLibCluster_();
    nqlib::resetLibShared_();
    fuzz::confReset();
    return 0;
}
