#include "platform/eventlog.h"

#include <syslog.h>

#include <atomic>
#include <mutex>

namespace {
void syslogSink(const char* source, int type, unsigned /*id*/, const char* text) {
    int prio = LOG_INFO;
    if (type == PF_EVENT_ERROR)
        prio = LOG_ERR;
    else if (type == PF_EVENT_WARNING)
        prio = LOG_WARNING;
    // openlog keeps the ident pointer, so the source must outlive the line;
    // one lock keeps two threads from mixing their idents.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    openlog(source, LOG_PID, LOG_DAEMON);
    syslog(LOG_DAEMON | prio, "%s", text);
    closelog();
}

std::atomic<pfEventSink> gSink{syslogSink};
}  // namespace

int pfEventLogWrite(const char* source, int type, unsigned id, const char* text) {
    if (source == nullptr || text == nullptr)
        return 0;
    gSink.load()(source, type, id, text);
    return 1;
}

pfEventSink pfSetEventLogSink(pfEventSink sink) {
    return gSink.exchange(sink ? sink : syslogSink);
}
