// Tests that serve placement, load and host requests: the placement engine
// over the tables as the fixture left them, prepared as the daemon's start
// prepares it, and its state forgotten again.
#pragma once

#include <gtest/gtest.h>

#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/place/testsupport/placefixture.h"

namespace testutil {

// The load-index names, the requirement parser and the evaluator.  Fails
// the test (ASSERT_NO_FATAL_FAILURE) when the evaluator does not start.
inline void startPlacementEngine() {
    initMiscLiStruct();
    initParse(&allInfo);
    ASSERT_NO_FATAL_FAILURE(startTclEvaluator());
}

// The placement's, the evaluator's and the parser's state goes.
inline void stopPlacementEngine() {
    resetPlacement_();
    resetTcl_();
    resetResReq_();
}

}  // namespace testutil
