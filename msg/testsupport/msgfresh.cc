// The messaging layer's test program: every test starts from a fresh
// process's state.
#include "msg/testsupport/freshstate.h"

namespace {
const bool kRegistered = freshstate::beforeEachTest(freshstate::resetMsgLayer);
}  // namespace
