// The configuration layer's test program: every test starts from a fresh
// process's state.
#include "base/roq/conf/testsupport/freshconf.h"

namespace {
const bool kRegistered = freshstate::beforeEachTest(freshstate::resetConfLayer);
}  // namespace
