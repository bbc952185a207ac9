// Master election.  First form: the probe is recorded and reports nobody to
// probe; the election takes its place.
#include "base/roq/load/election.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/core/callrecord.h"

int probeMasterTcp(clusterNode* cluster) {
    recordCall("probeMasterTcp(%s)", cluster && cluster->clusterName ? cluster->clusterName : "");
    return -1;
}
