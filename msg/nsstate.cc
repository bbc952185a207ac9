// The name-service cache's state, its one recursive lock, the per-thread
// last error and the messages: every file of the cache reaches its tables
// and settings through here.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "msg/nsstate.h"

namespace {
thread_local int tlsLastError = 0;
std::atomic<int> lastErrorMirror{0};
}  // namespace

void nsReleaseHostList(void* value) {
    std::unique_ptr<nsHostList> drop(static_cast<nsHostList*>(value));
}

void nsReleaseAddrEnt(void* value) {
    std::unique_ptr<nsAddrCacheEnt> drop(static_cast<nsAddrCacheEnt*>(value));
}

nsState& nsSt() {
    static nsState state;
    return state;
}

std::recursive_mutex& nsLock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace {
// Lock depth of this thread and the messages waiting for its outermost
// release.
thread_local int tlsLockDepth = 0;
thread_local unsigned tlsFreshLookups = 0;
std::atomic<unsigned> generationCounter{0};
std::atomic<unsigned> answersEpoch{0};
std::atomic<unsigned> resolversEpoch{0};
thread_local std::vector<std::pair<int, std::string>> tlsPending;

void takeLock() {
    nsLock().lock();
    tlsLockDepth++;
}

void releaseLock() {
    // Whatever the holder did may have changed an answer.
    generationCounter.fetch_add(1);
    tlsLockDepth--;
    nsLock().unlock();
    if (tlsLockDepth > 0 || tlsPending.empty())
        return;
    std::vector<std::pair<int, std::string>> out;
    out.swap(tlsPending);
    void (*fn)(int, const char*) = nsSt().logFn;
    if (fn != nullptr)
        for (const auto& m : out)
            fn(m.first, m.second.c_str());
}
}  // namespace

NsLocked::NsLocked() {
    takeLock();
    nsSetLastError(0);
}

NsLocked::~NsLocked() {
    releaseLock();
}

void ns_lockCache_() {
    takeLock();
    nsSetLastError(0);
}

void ns_unlockCache_() {
    releaseLock();
}

unsigned nsGeneration() {
    return generationCounter.load();
}

void nsChanged() {
    generationCounter.fetch_add(1);
    nsResolversChanged();
}

unsigned nsAnswersEpoch() {
    return answersEpoch.load();
}

void nsAnswersChanged() {
    answersEpoch.fetch_add(1);
}

void nsResolversChanged() {
    resolversEpoch.fetch_add(1);
    nsAnswersChanged();
}

unsigned ns_resolversEpoch_() {
    return resolversEpoch.load();
}

void nsNoteFreshLookup() {
    tlsFreshLookups++;
}

unsigned nsFreshLookups() {
    return tlsFreshLookups;
}

void nsSetLastError(int code) {
    tlsLastError = code;
    lastErrorMirror = code;
}

int nsLastError() {
    return tlsLastError;
}

int ns_getLastError_() {
    lastErrorMirror = tlsLastError;
    return tlsLastError;
}

void ns_initErrorSlot_() {}

void ns_log_(int level, const char* fmt, ...) {
    void (*fn)(int, const char*) = nsSt().logFn;
    if (fn == nullptr)
        return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (buf[0] == '\0')
        return;
    if (tlsLockDepth > 0)
        tlsPending.emplace_back(level, buf);
    else
        fn(level, buf);
}

bool nsTrace() {
    return (nsSt().debugMask.load() & LC_TRACE) != 0;
}
bool nsDetail() {
    return (nsSt().debugMask.load() & LC_COMM) != 0;
}
bool nsFileTrace() {
    return (nsSt().debugMask.load() & (LC_EXEC | LC_TRACE)) != 0;
}

const char* nsErrText() {
    return strerror(errno);
}
