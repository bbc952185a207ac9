// The desktop time window.
#include "base/roq/load/desktop.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/startvars.h"
#include "base/roq/conf/timewindow.h"
#include "base/roq/load/eroq.h"
#include "base/roq/load/testhooks.h"
#include "platform/service.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

struct Desktop {
    timeWindow window = {};
    int buildResult = 0;    // 0 not built, 1 built, other values failed
    int mode = -1;          // -1 not evaluated
    int evalInterval = -1;  // -1 not read
    int seen = -1;          // -1 not seen, 0 open, 1 closed
    int forcedState = 0;    // tests: the state desktopWindowOpen gives
};

Desktop& dt() {
    static Desktop d;
    return d;
}

void freeWindow(Desktop& d) {
    free(d.window.windows);
    freeWeekWindows(d.window.week);
    d.window = timeWindow();
}

}  // namespace

int getDesktopWindow() {
    static const char fname[] = "getDesktopWindow";
    Desktop& d = dt();
    if (d.mode == 0 || d.mode == 1)
        return d.mode;
    if (d.buildResult == 0) {
        const char* text = nqParamValue(NQP_NQX_DT_CLUSTER_WINDOW);
        if (text != nullptr) {
            d.buildResult = createWindow(text, &d.window) == 1 ? 1 : 2;
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: Desktop Cluster using time window (%s)", fname, text);
            if (d.buildResult != 1)
                nq_logmsg(LOG_ERR, "%s: failed to create Desktop time window", fname);
        } else if (logClass & LC_TRACE) {
            nq_logmsg(LOG_DEBUG, "%s: no Desktop time window configured", fname);
        }
    }
    d.mode = d.buildResult == 1 ? 1 : 0;
    return d.mode;
}

int desktopWindowOpen() {
    Desktop& d = dt();
    if (d.forcedState != 0)
        return d.forcedState;
    if (getDesktopWindow() != 1)
        return 3;
    return windowStatusNow(&d.window);
}

int getDesktopClusterEvalInterval() {
    Desktop& d = dt();
    if (d.evalInterval < 0) {
        d.evalInterval = 1800;
        const char* text = nqParamValue(NQP_NQX_DT_CLUSTER_EVALUATE_INTERVAL);
        if (text != nullptr) {
            char* end = nullptr;
            const long v = strtol(text, &end, 10);
            if (end != text && v >= 1 && v <= INT_MAX)
                d.evalInterval = static_cast<int>(v);
        }
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: returning eval interval <%d>", "getDesktopClusterEvalInterval",
                  d.evalInterval);
    return d.evalInterval;
}

void logDeskopClusterParam() {
    static const char fname[] = "logDeskopClusterParam";
    if (getDesktopWindow() != 1)
        return;
    const char* text = dt().window.windows;
    nq_logmsg(LOG_WARNING, "%s: Time window is [%s]", fname, text != nullptr ? text : "");
    nq_logmsg(LOG_INFO, "%s: Reevaluation interval is %d seconds", fname,
              getDesktopClusterEvalInterval());
}

void checkDesktopWindow() {
    static const char fname[] = "checkDesktopWindow";
    Desktop& d = dt();
    const int state = desktopWindowOpen();
    if (state == 1 && d.seen != 0) {
        d.seen = 0;
        nq_logmsg(LOG_ERR, "%s: Opening Desktop Window", fname);
    } else if (state == 2 && d.seen != 1) {
        d.seen = 1;
        if (!masterMe) {
            shutdownVopEroq();
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s:shutdown vop and eroq", fname);
        }
        nq_logmsg(LOG_ERR, "%s: Closing Desktop Window", fname);
    }
}

void shutdownVopEroq() {
    if (masterMe)
        return;
    // The daemon keeps running: only the status text changes.
    setServiceStopPending(10000);
    stopEroqJob("shutdownVopEroq");
    setServiceStopPending(10000);
}

void resetDesktopWindow_() {
    Desktop& d = dt();
    freeWindow(d);
    d = Desktop();
}

void setDesktopWindow_(int mode, int state) {
    resetDesktopWindow_();
    Desktop& d = dt();
    d.mode = mode;
    d.forcedState = state;
}
