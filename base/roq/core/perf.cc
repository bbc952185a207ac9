// The performance records and the i/o counters.
//
// Elapsed times come from the monotonic high-resolution clock, read in
// nanoseconds and folded into whole microseconds when a measurement ends.
#include "base/roq/core/perf.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/roq/core/startup.h"
#include "util/logger.h"

perfRecord perfTable[PERF_CODES];

namespace {
const uint64_t kFrequency = 1000000000ULL;  // counter ticks per second

struct measurement {
    int code = -1;
    uint64_t start = 0;
    uint64_t ioTicks = 0;
    int32_t ioBrackets = 0;
    uint64_t ioStart = 0;
} current;

uint64_t counter() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kFrequency + static_cast<uint64_t>(ts.tv_nsec);
}

bool measuring() {
    return perfLogInterval > 0;
}

// Appends " code:count" entries of the non-zero counters to a line that
// holds at most 1023 characters; entries that do not fit are cut.
std::string counterLine(const char* head, const int32_t* table) {
    std::string line = head;
    for (int code = 0; code < IO_CODES; code++) {
        if (table[code] == 0)
            continue;
        char entry[32];
        snprintf(entry, sizeof entry, "%s %d:%d", "", code, table[code]);
        line += entry;
    }
    if (line.size() > 1023)
        line.resize(1023);
    return line;
}

int32_t total(const int32_t* table) {
    int64_t sum = 0;
    for (int code = 0; code < IO_CODES; code++)
        sum += table[code];
    return static_cast<int32_t>(sum);
}

}  // namespace

void perfStart(int code) {
    if (!measuring() || code < 0 || code >= PERF_CODES)
        return;
    current.code = code;
    current.ioTicks = 0;
    current.ioBrackets = 0;
    current.start = counter();
    current.ioStart = 0;
}

void perfIoStart() {
    if (measuring())
        current.ioStart = counter();
}

void perfIoEnd() {
    if (!measuring())
        return;
    uint64_t now = counter();
    if (now >= current.ioStart)
        current.ioTicks += now - current.ioStart;
    current.ioBrackets++;
}

void perfEnd(int code) {
    if (!measuring() || code < 0 || code >= PERF_CODES)
        return;
    uint64_t end = counter();
    uint64_t ticks = end >= current.start ? end - current.start : 0;
    uint64_t elapsed = ticks * 1000000ULL / kFrequency;
    uint64_t io = current.ioTicks * 1000000ULL / kFrequency;
    perfRecord& r = perfTable[code];
    r.totalTime += elapsed;
    r.totalFileIO += io;
    r.ioCount += current.ioBrackets;
    r.count++;
    if (r.count == 1) {
        r.maxTime = r.minTime = elapsed;
        r.maxFileIO = r.minFileIO = io;
    } else {
        if (elapsed > r.maxTime)
            r.maxTime = elapsed;
        if (elapsed < r.minTime)
            r.minTime = elapsed;
        if (io > r.maxFileIO)
            r.maxFileIO = io;
        if (io < r.minFileIO)
            r.minFileIO = io;
    }
    current = measurement();
}

void printPerf() {
    auto sec = [](uint64_t us) { return static_cast<double>(static_cast<float>(us) / 1000000.0f); };
    for (int code = 0; code < PERF_CODES; code++) {
        const perfRecord& r = perfTable[code];
        if (r.count <= 0)
            continue;
        nq_logmsg(LOG_WARNING,
                  "%s: op code <%d> totalCnt <%d> totalTime <%f> maxTime <%f> minTime <%f> "
                  "totalFileIO <%f> maxFileIO <%f> minFileIO <%f> totalIOCounter <%d> func <%s>",
                  "printPerf", code, r.count, sec(r.totalTime), sec(r.maxTime), sec(r.minTime),
                  sec(r.totalFileIO), sec(r.maxFileIO), sec(r.minFileIO), r.ioCount,
                  reqCodeName(code));
    }
    memset(perfTable, 0, sizeof perfTable);
}

void logIOCounters() {
    if (logClass & LC_PERFM) {
        nq_logmsg(LOG_INFO, "Begin dumping i/o counters:");
        nq_logmsg(LOG_INFO, "%s", counterLine("#Incoming UDP requests:", recvCount).c_str());
        nq_logmsg(LOG_INFO, "Total incoming UDP requests: %d", total(recvCount));
        nq_logmsg(LOG_INFO, "%s", counterLine("#Outgoing UDP replies:", replyCount).c_str());
        nq_logmsg(LOG_INFO, "Total outgoing UDP replies: %d", total(replyCount));
        nq_logmsg(LOG_INFO, "%s", counterLine("#Rejected UDP requests:", rejectCount).c_str());
        nq_logmsg(LOG_INFO, "%s", counterLine("#Established TCP requests:", tcpReqCount).c_str());
        nq_logmsg(LOG_INFO, "#TCP connect attemptions: %d", tcpConnectsAccepted);
        nq_logmsg(LOG_INFO, "#Rejected TCP connects: %d", tcpConnectsRefused);
        nq_logmsg(LOG_INFO, "End dumping i/o counters:");
    }
    clearIoCounts();
}

void resetPerf_() {
    memset(perfTable, 0, sizeof perfTable);
    current = measurement();
    clearIoCounts();
}
