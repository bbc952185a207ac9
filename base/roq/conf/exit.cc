// The daemon's fatal exit: log, the steps of the layers above (the service
// manager's reports), end the process.
//
// The process ends with _exit after the log and the standard streams are
// flushed: static destructors must not run while other threads still use
// what they destroy.
#include "base/roq/conf/exit.h"

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define ROQ_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROQ_LEAK_CHECK 1
#endif
#endif
#ifdef ROQ_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/service.h"
#include "util/logerror.h"
#include "util/logger.h"

namespace {
exitStepsFn gExitSteps = nullptr;
}  // namespace

void setExitSteps(exitStepsFn steps) {
    gExitSteps = steps;
}

void leakCheckForTests() {
#ifdef ROQ_LEAK_CHECK
    const char* on = getenv("ROQ_TEST_LEAK_CHECK");
    if (on != nullptr && strcmp(on, "1") == 0) {
        fflush(nullptr);
        __lsan_do_recoverable_leak_check();
    }
#endif
}

void ExitOnLogoff(const char* reason) {
    const char* name = reason ? reason : "";
    // The service manager's status tells the reason the log gave last.
    const std::string why = lastLogError_();
    setServiceStopReason(why.c_str());
    if (strcmp(name, "ExitOnLogoff()") == 0)
        nq_logmsg(LOG_WARNING,
                  "%s: ROQ has exited because the cluster administrator has logged off.", name);
    else
        nq_logmsg(LOG_ERR, "%s: ROQ has exited due to a fatal error.", name);

    const int status = -1;
    if (gExitSteps != nullptr)
        gExitSteps(name, status);
    fflush(nullptr);
    leakCheckForTests();
    _exit(status);
}
