// Host information replies.  First form: the processor count for
// scheduling that placement, ordering and load adjustment read; the
// topology tree, the overrides and the count modes join it with the host
// information requests.
#include "base/roq/core/hostinfo.h"

#include "base/roq/conf/hostrec.h"

int compute_ncpus(const hostNode* host) {
    if (host == nullptr)
        return 1;
    const long p = host->statInfo.maxCpus;
    const long c = host->statInfo.cores_per_proc > 0 ? host->statInfo.cores_per_proc : 1;
    const long n = p * c;
    if (n < 1)
        return 1;
    return n > 1000000 ? 1000000 : static_cast<int>(n);
}
