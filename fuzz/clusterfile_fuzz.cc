// The cluster file (nqx.cluster.c1) as the master reads it after a good
// shared file (the reader proper: the start-up's wrapper ends the process
// on a bad file by design).  The mirror of live reconfiguration that the
// reader fills must write back exactly the file read.
#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "fuzz/fuzzsupport.h"
#include "liveconf/linelisten.h"
#include "liveconf/mirror.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (fuzz::manyHostNames(text))
        return 0;
    fuzz::writeFile("nqx.cluster.c1", text);
    // The dynamic hosts' lines a take-over reads back.
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    (void)dynamicHostRowsInClstFile("c1", &rows);
    if (fuzz::readSharedOfC1() == 0) {
        (void)readCluster2(myClusterPtr);
        // Lines are C strings: a NUL byte cuts its line short.
        LiC_lineList* list = LiC_getLineList(LIC_CLUSTER_LINE_LIST);
        if (list != nullptr && memchr(data, 0, size) == nullptr) {
            std::string want = text;
            if (!want.empty() && want.back() != '\n')
                want += "\n";
            if (LiC_renderLineList(*list) != want)
                abort();
        }
    }
    fuzz::confReset();
    return 0;
}
