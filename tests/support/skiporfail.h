// Tests only: what a test does when it cannot make what it needs (a
// network namespace, a loopback address, a reserved port, a loop device,
// the tool that makes one, the daemon binary).  The tests run as root,
// where every one of these can be made: there a test that cannot make one
// has met a fault of the machine or of the test, and it fails, saying which
// command or call failed and how.  Only without root, where none of them
// can be made, does it skip; a run that skips is never taken for a pass
// (scripts/shuffled.sh counts the skips of each program).
//
// Use it as GTEST_SKIP(), with the reason streamed:
//   if (!c.ok())
//       ROQ_SKIP_OR_FAIL() << c.why();
// A skip that is about the machine and not about root (a processor kind,
// a kernel setting, a descriptor limit) stays a GTEST_SKIP().
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace testutil {

inline bool runningAsRoot() {
    return geteuid() == 0;
}

}  // namespace testutil

#define ROQ_SKIP_OR_FAIL()                                                                       \
    return GTEST_MESSAGE_(::testutil::runningAsRoot()                                            \
                              ? "Failed: run as root, yet the test cannot make what "            \
                                "it needs"                                                       \
                              : "Skipped: the test needs root",                                  \
                          ::testutil::runningAsRoot() ? ::testing::TestPartResult::kFatalFailure \
                                                      : ::testing::TestPartResult::kSkip)
