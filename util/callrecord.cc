// Call records of first forms.
#include "util/callrecord.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Off in the daemon: a first form's call then costs one test.  A test
// turns it on by forgetting the lines first.
bool gRecording = false;

std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
}
}  // namespace

void recordCall(const char* format, ...) {
    if (!gRecording)
        return;
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Bounded: a daemon that runs for long with first forms in place must
    // not grow without end.
    if (lines().size() >= 10000)
        lines().erase(lines().begin(), lines().begin() + 1000);
    lines().emplace_back(buf);
}

const std::vector<std::string>& recordedCalls() {
    return lines();
}

std::vector<std::string> recordedCalls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines())
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

void resetRecordedCalls_() {
    gRecording = true;
    lines().clear();
}
