// The master's host cache file of dynamic hosts, read after a good shared
// and cluster file; the first byte picks the reading mode (start-up, a
// take-over's, or the reading again when another master was heard of,
// which compares each line with the host's record), the rest is the file.
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostcache.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const auto how = static_cast<hostCacheRead>(in.byte() % 3);
    fuzz::writeFile("nqx.cluster.c1",
                    "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                    "Begin Host\nHOSTNAME model type server RESOURCES\n"
                    "hosta X64 LINUX 1 (linux)\nEnd Host\n");
    fuzz::writeFile("roq/hostcache", in.rest());
    if (fuzz::readSharedOfC1() == 0 && myClusterPtr != nullptr && readCluster2(myClusterPtr) == 0)
        (void)readHostCache(myClusterPtr, how);
    fuzz::confReset();
    return 0;
}
