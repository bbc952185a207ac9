// Answers held until their edits are on disk: given in the order held, a
// pass's slice at a time, the loop told not to wait while some are left,
// and none left behind when a pass stops early.
#include "base/roq/core/heldanswer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sockset.h"
#include "tests/support/testutil.h"
#include "util/filerewrite.h"

namespace {

TEST(HeldAnswers, AreGivenInTheOrderHeldASliceAPassWithNoneLeftBehind) {
    markLoopThread_();
    struct Restore {
        ~Restore() {
            markLoopThread_(true);
            setHeldAnswersSliceUs_(-1);
        }
    } restore;
    testutil::TempDir dir;
    std::vector<int> given;
    const int held = 5;
    for (int i = 0; i < held; i++) {
        fileEditCapture edits;
        ASSERT_EQ(
            rewriteFileSafely("test", dir.file("f" + std::to_string(i)).c_str(), "x\n", 0, nullptr),
            0);
        holdAnswerForEdits(edits.commit(), -1, [&given, i](bool written, bool answerable) {
            EXPECT_TRUE(written);
            EXPECT_TRUE(answerable);
            given.push_back(i);
        });
    }
    ASSERT_EQ(heldAnswersCount(), held);
    fileWriterFlush();

    // A slice of nothing: one answer a pass, and no wait between passes
    // while some are left, though the writer's notice was read at the
    // first.
    setHeldAnswersSliceUs_(0);
    for (int pass = 1; pass <= held; pass++) {
        serveHeldAnswers();
        ASSERT_EQ(given.size(), static_cast<size_t>(pass));
        sockSet set;
        sockSetZero(&set);
        EXPECT_EQ(heldAnswersWaitMs(&set), pass < held ? 0 : -1) << pass;
    }
    EXPECT_EQ(given, (std::vector<int>{0, 1, 2, 3, 4}));

    // With the whole slice, one pass gives them all once on disk.
    given.clear();
    setHeldAnswersSliceUs_(-1);
    for (int i = 0; i < 3; i++) {
        fileEditCapture edits;
        ASSERT_EQ(rewriteFileSafely("test", dir.file("g").c_str(), std::to_string(i), 0, nullptr),
                  0);
        holdAnswerForEdits(edits.commit(), -1, [&given, i](bool, bool) { given.push_back(i); });
    }
    fileWriterFlush();
    serveHeldAnswers();
    EXPECT_EQ(given, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(heldAnswersCount(), 0);
}

}  // namespace
