// The typed engine of the strict parser.  First form: the strict syntax and
// its engine are not built yet, so a daemon asked for them logs that it
// keeps the legacy syntax with the Tcl evaluator and turns the mode off.
#include "base/roq/place/newparser.h"

#include "base/roq/core/callrecord.h"
#include "base/roq/core/startup.h"
#include "util/logger.h"

int initNewParser(const tclNqInfo* info) {
    if (info == nullptr)
        return -1;
    recordCall("initNewParser()");
    nq_logmsg(LOG_WARNING,
              "%s: the strict resource requirement syntax is not available; using the legacy "
              "syntax",
              "initNewParser");
    newParser = 0;
    return 0;
}

int evalSelectTyped(const char* expr, hostEvalInfo* host, int checkType) {
    (void)host;
    recordCall("evalSelectTyped(%s, %d)", expr != nullptr ? expr : "", checkType);
    return -1;
}
