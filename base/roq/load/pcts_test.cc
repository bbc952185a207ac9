// Processor counts of this machine and their environment overrides, as the
// local host's static information receives them.
#include "base/roq/load/pcts.h"

#include <gtest/gtest.h>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/load/confinfo.h"
#include "platform/cpuinfo.h"
#include "tests/support/testutil.h"

namespace {

using testutil::EnvVar;

TEST(DetectPcts, OverridesComeAfterDetectionAndAreAtLeastOne) {
    pfCpuCounts real;
    ASSERT_EQ(pfCpuCountsLocal(&real), 0);
    struct Case {
        const char *ncpus, *ncores, *nthreads;
        int procs, cores, threads;
    } cases[] = {
        {nullptr, nullptr, nullptr, real.procs, real.coresPerProc, real.threadsPerCore},
        {"3", "2", "4", 3, 2, 4},
        {"0", "-5", "x", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ncpus ? c.ncpus : "none");
        EnvVar a("NQX_NCPUS", c.ncpus), b("NQX_NCORES_PER_PROC", c.ncores),
            t("NQX_NTHREADS_PER_CORE", c.nthreads);
        int p = 0, cr = 0, th = 0, detected = 0;
        detect_pcts(&p, &cr, &th, &detected);
        EXPECT_EQ(p, c.procs);
        EXPECT_EQ(cr, c.cores);
        EXPECT_EQ(th, c.threads);
        EXPECT_EQ(detected, real.coresPerProc);  // before the overrides
    }
}

TEST(DetectPcts, InitConfInfoFillsTheLocalHost) {
    EnvVar a("NQX_NCPUS", "2"), b("NQX_NCORES_PER_PROC", "8"), t("NQX_NTHREADS_PER_CORE", "2");
    hostNode host = {};
    myHostPtr = &host;
    initConfInfo();
    myHostPtr = nullptr;
    EXPECT_EQ(host.statInfo.maxCpus, 2);
    EXPECT_EQ(host.statInfo.cores_per_proc, 8);
    EXPECT_EQ(host.statInfo.threads_per_core, 2);
    EXPECT_GE(host.statInfo.procCount2, 1);
}

}  // namespace
