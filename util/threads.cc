// The thread vocabulary over POSIX threads, and the millisecond timers.
#include "util/threads.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "platform/clock.h"

namespace {
void sleepMs(int ms) {
    if (ms <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int initRecursive(pthread_mutex_t* mutex) {
    if (mutex == nullptr)
        return EINVAL;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

thrOnce_t gSetupOnce = THR_ONCE_INIT;
void librarySetup() {}
}  // namespace

int thrMutexInit_(thrMutex_t* mutex) {
    return initRecursive(mutex);
}
int thrMutexInit2_(thrMutex_t* mutex) {
    return initRecursive(mutex);
}

int thrMutexInitChecked_(thrMutex_t* mutex) {
    thrOnce_(&gSetupOnce, librarySetup);
    if (!gSetupOnce.done.load())
        return 22;
    return initRecursive(mutex);
}

int thrMutexInitLazy_(int* state, thrMutex_t* mutex) {
    static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
    if (state == nullptr || __atomic_load_n(state, __ATOMIC_ACQUIRE) != 0)
        return 1;
    pthread_mutex_lock(&guard);
    // A second thread may have finished the work while this one waited.
    if (__atomic_load_n(state, __ATOMIC_ACQUIRE) == 0 && initRecursive(mutex) == 0)
        __atomic_store_n(state, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&guard);
    return 1;
}

int thrMutexLock_(thrMutex_t* mutex) {
    return mutex ? pthread_mutex_lock(mutex) : EINVAL;
}
int thrMutexUnlock_(thrMutex_t* mutex) {
    return mutex ? pthread_mutex_unlock(mutex) : EINVAL;
}
int thrMutexDestroy_(thrMutex_t* mutex) {
    return mutex ? pthread_mutex_destroy(mutex) : EINVAL;
}

int thrEventCreate_(thrEvent_t* event) {
    if (event == nullptr)
        return -1;
    event->set = 0;
    if (pthread_mutex_init(&event->lock, nullptr) != 0)
        return -1;
    if (pthread_cond_init(&event->cond, nullptr) != 0) {
        pthread_mutex_destroy(&event->lock);
        return -1;
    }
    event->open = 1;
    return 0;
}

int thrEventWait_(thrEvent_t* event) {
    if (event == nullptr || !event->open)
        return EINVAL;
    pthread_mutex_lock(&event->lock);
    while (!event->set)
        pthread_cond_wait(&event->cond, &event->lock);
    event->set = 0;  // auto-reset: this wait takes the set
    pthread_mutex_unlock(&event->lock);
    return 0;
}

int thrEventSet_(thrEvent_t* event) {
    if (event == nullptr || !event->open)
        return EINVAL;
    pthread_mutex_lock(&event->lock);
    event->set = 1;
    pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->lock);
    return 0;
}

int thrEventClose_(thrEvent_t* event) {
    if (event == nullptr || !event->open)
        return 0;
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->lock);
    event->open = 0;
    return 0;
}

int thrCreate_(thrThread_t* thread, thrStartFn start, void* arg) {
    if (thread == nullptr || start == nullptr)
        return EINVAL;
    return pthread_create(thread, nullptr, start, arg);
}

int thrJoin_(thrThread_t thread, void** result) {
    void* r = nullptr;
    int rc = pthread_join(thread, &r);
    if (rc == 0 && result)
        *result = r;
    return rc;
}

int thrDetach_(thrThread_t thread) {
    return pthread_detach(thread);
}

void thrExit_(int code) {
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

thrThread_t thrSelf_() {
    return pthread_self();
}

int thrCondInit_(thrCond* cond) {
    if (cond == nullptr)
        return EINVAL;
    cond->waiters = 0;
    cond->releases = 0;
    cond->generation = 0;
    int rc = pthread_mutex_init(&cond->lock, nullptr);
    if (rc != 0)
        return rc;
    pthread_condattr_t attr;
    rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0)
            rc = pthread_cond_init(&cond->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0)
        pthread_mutex_destroy(&cond->lock);
    return rc;
}

int thrCondDestroy_(thrCond* cond) {
    if (cond == nullptr)
        return EINVAL;
    pthread_cond_destroy(&cond->cond);
    return pthread_mutex_destroy(&cond->lock);
}

namespace {
// A waiter takes a wake-up only from a generation granted after it began,
// so a signal given before a thread waits never wakes that thread, and a
// wake of the system's condition variable that granted nothing (spurious)
// sends the waiter back to sleep.
int condWait(thrCond* cond, thrMutex_t* mutex, const struct timespec* until) {
    if (cond == nullptr || mutex == nullptr)
        return EINVAL;
    pthread_mutex_lock(&cond->lock);
    cond->waiters++;
    unsigned myGeneration = cond->generation;
    pthread_mutex_unlock(mutex);
    int result = 0;
    for (;;) {
        if (cond->releases > 0 && cond->generation != myGeneration) {
            cond->releases--;
            cond->waiters--;
            break;
        }
        int rc = until ? pthread_cond_timedwait(&cond->cond, &cond->lock, until)
                       : pthread_cond_wait(&cond->cond, &cond->lock);
        if (rc == ETIMEDOUT && !(cond->releases > 0 && cond->generation != myGeneration)) {
            cond->waiters--;
            result = THR_TIMED_OUT;
            break;
        }
    }
    pthread_mutex_unlock(&cond->lock);
    pthread_mutex_lock(mutex);
    return result;
}
}  // namespace

int thrCondTimedWait_(thrCond* cond, thrMutex_t* mutex, int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds > 0 ? seconds : 0;
    return condWait(cond, mutex, &until);
}

int thrCondWait_(thrCond* cond, thrMutex_t* mutex) {
    return condWait(cond, mutex, nullptr);
}

int thrCondSignal_(thrCond* cond) {
    if (cond == nullptr)
        return EINVAL;
    pthread_mutex_lock(&cond->lock);
    if (cond->waiters > cond->releases) {
        cond->generation++;
        cond->releases++;
        pthread_cond_broadcast(&cond->cond);  // the waiter entitled to it must look
    }
    pthread_mutex_unlock(&cond->lock);
    return 0;
}

int thrCondBroadcast_(thrCond* cond) {
    if (cond == nullptr)
        return EINVAL;
    pthread_mutex_lock(&cond->lock);
    if (cond->waiters > cond->releases) {
        cond->generation++;
        cond->releases = cond->waiters;
        pthread_cond_broadcast(&cond->cond);
    }
    pthread_mutex_unlock(&cond->lock);
    return 0;
}

int thrKeyCreate_(thrKey_t* key, void (*)(void*)) {
    return key ? pthread_key_create(key, nullptr) : EINVAL;
}

int thrKeyDelete_(thrKey_t* key) {
    return key ? pthread_key_delete(*key) : EINVAL;
}

void* thrGetSpecific_(thrKey_t* key) {
    return key ? pthread_getspecific(*key) : nullptr;
}

int thrSetSpecific_(thrKey_t* key, void* value) {
    return key ? pthread_setspecific(*key, value) : EINVAL;
}

int thrOnce_(thrOnce_t* control, void (*init)()) {
    if (control == nullptr || control->done.load())
        return 0;
    if (control->started.exchange(1) == 0) {
        if (init)
            init();
        control->done.store(1);
        return 0;
    }
    while (!control->done.load())
        sleepMs(10);
    return 0;
}

int thrBlockSignals_() {
    return 0;
}

int pollUntil_(int (*test)(void*, int, int), void* arg, int ms) {
    if (test == nullptr)
        return -1;
    int r;
    while ((r = test(arg, 0, ms)) == 0)
        sleepMs(ms);
    return r;
}

int repeatUntil_(int (*step)(void*), void* stepArg, int (*test)(void*), void* testArg) {
    if (test == nullptr)
        return -1;
    int r;
    do {
        if (step)
            step(stepArg);
        r = test(testArg);
    } while (r == 0);
    return r;
}

namespace {
const struct timeval kNoDeadline = {INT_MAX, 0};
struct timeval gEarliest = kNoDeadline;

bool earlier(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}
}  // namespace

struct timeval armTimer_(struct timeval* timer, int ms) {
    struct timeval now;
    pfTimeOfDay(&now);
    if (timer) {
        int64_t usec = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec +
                       static_cast<int64_t>(ms) * 1000;
        timer->tv_sec = static_cast<time_t>(usec / 1000000);
        timer->tv_usec = static_cast<suseconds_t>(usec % 1000000);
        if (earlier(*timer, gEarliest))
            gEarliest = *timer;
    }
    return gEarliest;
}

int timerExpired_(const struct timeval* timer) {
    if (timer == nullptr)
        return 0;
    struct timeval now;
    pfTimeOfDay(&now);
    if (!earlier(now, *timer))
        return 1;
    if (earlier(*timer, gEarliest))
        gEarliest = *timer;
    return 0;
}

int timeLeft_(struct timeval* left) {
    struct timeval now;
    pfTimeOfDay(&now);
    struct timeval deadline = gEarliest;
    gEarliest = kNoDeadline;
    int pending = earlier(now, deadline) ? 1 : 0;
    if (left) {
        if (pending) {
            long usec = static_cast<long>(deadline.tv_usec) - static_cast<long>(now.tv_usec);
            left->tv_sec = deadline.tv_sec - now.tv_sec;
            if (usec < 0) {
                usec += 1000000;
                left->tv_sec--;
            }
            left->tv_usec = static_cast<suseconds_t>(usec);
        } else {
            left->tv_sec = 0;
            left->tv_usec = 0;
        }
    }
    return pending;
}

int clearTimers_() {
    return 0;
}

void resetTimers_() {
    gEarliest = kNoDeadline;
}
