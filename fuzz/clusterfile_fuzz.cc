// The cluster file (nqx.cluster.c1) as the master reads it after a good
// shared file (the reader proper: the start-up's wrapper ends the process
// on a bad file by design).
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile("nqx.cluster.c1", std::string(reinterpret_cast<const char*>(data), size));
    if (fuzz::readSharedOfC1() == 0)
        (void)readCluster2(myClusterPtr);
    fuzz::confReset();
    return 0;
}
