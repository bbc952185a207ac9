// The request-name table: every request code with a name, the empty label
// of the unnamed codes, and the loop steps' labels.
#include "base/roq/core/reqnames.h"

#include <gtest/gtest.h>

#include <string>

#include "msg/reqcode.h"

namespace {

TEST(ReqNames, NamesAndLabels) {
    struct Row {
        int code;
        const char* name;
    };
    const Row rows[] = {
        {ROQ_PLACEMENT, "ROQ_PLACEMENT"},
        {ROQ_GET_CPUF, "ROQ_GET_CPUF"},
        {ROQ_NO_OP, "ROQ_NO_OP"},
        {ROQ_CLUSTER_ANN, "ROQ_CLUSTER_ANN"},
        {ROQ_SHARED_RSC_INFO_REPLY, "ROQ_SHARED_RSC_INFO_REPLY"},
        {0, ""},
        {15, ""},
        {106, ""},
        {199, ""},
        {PERF_CODE_POLL, "chanPoll"},
        {PERF_CODE_CLUSTERIO, "clusterIO"},
        {PERF_CODES, ""},
        {-1, ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(std::string(reqCodeName(r.code)), r.name) << r.code;
}

}  // namespace
