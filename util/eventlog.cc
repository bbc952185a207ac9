// The event-log path.  The source name is built once, at the first line that
// qualifies, from the executable table, the cluster id and whether the
// program runs inside a batch job; the parameter
// table is only read, never rewritten, so any thread may log.
#include "util/eventlog.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/eventlog.h"
#include "platform/system.h"
#include "util/params.h"

namespace {
// The system's daemon executables and their event sources.
const struct {
    const char* executable;
    const char* source;
} kSources[] = {
    {"roq", "Oruvan NQX ROQ"},
    {"rxd", "Oruvan NQX RXD"},
    {"sorvd", "Oruvan NQX SORV"},
    {"morvd", "Oruvan NQX MORV"},
    {"TSTaskAide", "Terminal Services Task Aide"},
};

struct SourceState {
    std::mutex lock;
    bool built = false;
    std::string source;  // empty: this program reports nothing
};

// Inside a batch job nothing is reported.  The environment is read once,
// with the source, under the lock: getenv on every line from any thread
// would race with a thread that changes the environment.
bool insideBatchJob() {
    return getenv("NQ_JOBPID") != nullptr || getenv("NQB_JOBID") != nullptr;
}

SourceState& sourceState() {
    static SourceState s;
    return s;
}

// The cluster id as the mirrored pair would hold it: the orchestration
// layer's value wins while its configuration is in use; an absent value
// takes the other's.
const char* clusterId() {
    const char* nqx = nqParamValue(NQP_NQX_CLUSTER_ID);
    const char* zeb = nqParamValue(NQP_ZEB_CLUSTER_ID);
    if (nqx && !*nqx)
        nqx = nullptr;
    if (zeb && !*zeb)
        zeb = nullptr;
    if (zebEnabled)
        return zeb ? zeb : nqx;
    return nqx ? nqx : zeb;
}

std::string buildSource() {
    const char* exe = pfProgramName();
    for (const auto& row : kSources) {
        if (exe && strcmp(exe, row.executable) == 0) {
            const char* id = clusterId();
            return id ? std::string(row.source) + " " + id : std::string(row.source) + " ";
        }
    }
    return std::string();
}
}  // namespace

int getWinLogMask(const char* name) {
    if (name == nullptr)
        return LOG_ERR;
    if (strcmp(name, "LOG_ERR") == 0)
        return LOG_ERR;
    if (strcmp(name, "LOG_WARNING") == 0)
        return LOG_WARNING;
    if (strcmp(name, "LOG_INFO") == 0)
        return LOG_INFO;
    return 0;
}

int writeEventLog(const char* text, unsigned id, int type, const char* source) {
    return pfEventLogWrite(source, type, id, text);
}

void reportEventLogLine(int level, const char* text) {
    if (text == nullptr)
        return;
    if (level > getWinLogMask(nqParamValue(NQP_NQX_LOG_MASK_WIN)))
        return;
    int type;
    unsigned id;
    switch (level) {
        case LOG_ERR:
            type = PF_EVENT_ERROR;
            id = EVENT_ID_ERROR;
            break;
        case LOG_WARNING:
            type = PF_EVENT_WARNING;
            id = EVENT_ID_WARNING;
            break;
        case LOG_INFO:
            type = PF_EVENT_INFORMATION;
            id = EVENT_ID_INFORMATION;
            break;
        default:
            return;
    }
    SourceState& s = sourceState();
    std::string source;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.built) {
            s.source = insideBatchJob() ? std::string() : buildSource();
            s.built = true;
        }
        source = s.source;
    }
    if (source.empty())
        return;
    writeEventLog(text, id, type, source.c_str());
}

void resetEventSource_() {
    SourceState& s = sourceState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.built = false;
    s.source.clear();
}
