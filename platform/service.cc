// The service manager's notify protocol: one datagram of "KEY=value" lines
// to a Unix datagram socket whose name the manager puts in NOTIFY_SOCKET;
// the daemon's status reports over it.
#include "platform/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"

int pfServiceNotify(const char* state) {
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0')
        return 1;
    if (state == nullptr || (name[0] != '/' && name[0] != '@')) {
        errno = EINVAL;
        return -1;
    }

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(name);
    if (len >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, name, len);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';  // abstract name: no terminator counts
    socklen_t addrLen =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + (name[0] == '/'));

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    size_t size = strlen(state);
    ssize_t sent =
        sendto(fd, state, size, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr), addrLen);
    int saved = errno;
    close(fd);
    if (sent < 0 || static_cast<size_t>(sent) != size) {
        errno = sent < 0 ? saved : EMSGSIZE;
        return -1;
    }
    return 0;
}

namespace {
int serviceMode = 0;
}  // namespace
const int& inService = serviceMode;

void setRunningAsService(int on) {
    serviceMode = on;
}

namespace {

std::mutex serviceLock;
// The last report, which a control that changes nothing reports again.
std::string lastReport;
// READY=1 went out; what the daemon still waits for ("" for nothing).
bool readySent = false;
std::string waitingFor;
std::string stopReason;

std::string runningText() {
    return waitingFor.empty() ? "STATUS=Running" : "STATUS=Running, waiting " + waitingFor;
}

// Sends one report under the lock.  1 when sent or when there is nobody to
// report to, 0 when the send failed (errno set).
int notify(const std::string& state) {
    std::lock_guard<std::mutex> guard(serviceLock);
    lastReport = state;
    return pfServiceNotify(state.c_str()) < 0 ? 0 : 1;
}

std::string extendTimeout(int waitHintMs) {
    long long usec = waitHintMs > 0 ? static_cast<long long>(waitHintMs) * 1000 : 0;
    return "\nEXTEND_TIMEOUT_USEC=" + std::to_string(usec);
}

}  // namespace

int pfServiceReportAgain() {
    std::lock_guard<std::mutex> guard(serviceLock);
    if (lastReport.empty())
        return 1;
    return pfServiceNotify(lastReport.c_str()) < 0 ? 0 : 1;
}

int setServiceStarting(int waitHintMs) {
    if (!inService)
        return 1;
    return notify("STATUS=Starting" + extendTimeout(waitHintMs));
}

int setServiceRunning() {
    if (!inService)
        return 1;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(serviceLock);
        readySent = true;
        text = "READY=1\n" + runningText();
    }
    return notify(text);
}

void setServiceStopReason(const char* why) {
    std::lock_guard<std::mutex> guard(serviceLock);
    stopReason = why != nullptr ? why : "";
}

int setServiceWaiting(const char* what) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(serviceLock);
        const std::string now = what != nullptr ? what : "";
        if (now == waitingFor)
            return 1;
        waitingFor = now;
        if (!serviceMode || !readySent)
            return 1;
        text = runningText();
    }
    return notify(text);
}

int setServiceStopPending(int waitHintMs) {
    if (!inService)
        return 1;
    return notify("STATUS=Stopping" + extendTimeout(waitHintMs));
}

int setServiceReloading() {
    if (!inService)
        return 1;
    return notify("RELOADING=1\nSTATUS=Reloading\nMONOTONIC_USEC=" +
                  std::to_string(static_cast<long long>(pfMonoMs()) * 1000));
}

int setServiceStopped(int exitCode) {
    if (!inService)
        return 1;
    if (!setServiceStopPending(10000))
        return 0;
    // The two reports are apart, as the manager expects of a stop.
    usleep(10000);
    // A shell sees the status modulo 256 (-1 is 255).
    int status = exitCode & 0xff;
    std::string reason;
    {
        std::lock_guard<std::mutex> guard(serviceLock);
        reason = stopReason;
    }
    for (char& c : reason)
        if (c == '\n')
            c = ' ';
    return notify("STOPPING=1\nSTATUS=Stopped, exit code " + std::to_string(exitCode) +
                  (reason.empty() ? "" : ": " + reason) +
                  "\nEXIT_STATUS=" + std::to_string(status));
}

void pfResetServiceStatus_() {
    std::lock_guard<std::mutex> guard(serviceLock);
    serviceMode = 0;
    lastReport.clear();
    readySent = false;
    waitingFor.clear();
    stopReason.clear();
}
