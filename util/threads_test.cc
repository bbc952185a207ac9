// The thread layer: once-calls, locks, condition variables, events, keys,
// the polling loops and the millisecond timers.
#include "util/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "tests/support/threadstate.h"

namespace {

std::atomic<int> gInitRuns{0};
std::atomic<int> gInitDone{0};
thrOnce_t gOnce = THR_ONCE_INIT;

void slowInit() {
    gInitRuns++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gInitDone = 1;
}

TEST(ThrOnce, EightThreadsRunTheInitOnceAndAllReturnAfterIt) {
    std::atomic<int> go{0};
    std::atomic<int> sawDone{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            thrOnce_(&gOnce, slowInit);
            if (gInitDone.load())
                sawDone++;
        });
    go = 1;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(gInitRuns.load(), 1);
    EXPECT_EQ(sawDone.load(), 8) << "no caller returns before the init has finished";
    EXPECT_EQ(thrOnce_(nullptr, slowInit), 0);
    EXPECT_EQ(gInitRuns.load(), 1);
}

TEST(ThrMutex, RecursiveForItsOwnerAndLazyInitOnce) {
    thrMutex_t m;
    ASSERT_EQ(thrMutexInit_(&m), 0);
    EXPECT_EQ(thrMutexLock_(&m), 0);
    EXPECT_EQ(thrMutexLock_(&m), 0) << "the owner may take it again";
    std::thread([&] { EXPECT_NE(pthread_mutex_trylock(&m), 0); }).join();
    EXPECT_EQ(thrMutexUnlock_(&m), 0);
    EXPECT_EQ(thrMutexUnlock_(&m), 0);
    EXPECT_EQ(thrMutexDestroy_(&m), 0);

    thrMutex_t checked;
    EXPECT_EQ(thrMutexInitChecked_(&checked), 0);
    thrMutexDestroy_(&checked);

    int state = 0;
    thrMutex_t lazy;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            EXPECT_EQ(thrMutexInitLazy_(&state, &lazy), 1);
            thrMutexLock_(&lazy);
            thrMutexUnlock_(&lazy);
        });
    go = 1;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(state, 1);
    thrMutexDestroy_(&lazy);
}

// Waits until done() holds: false after a minute, which a sound lock never
// takes.  A test that gives up returns with its threads still blocked, and
// the process ends there instead of hanging.
template <typename Done>
bool awaitUntil(Done done) {
    const int64_t until = pfMonoMs() + 60000;
    while (!done()) {
        if (pfMonoMs() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct CondFixture {
    thrMutex_t mutex;
    thrCond cond;
    CondFixture() {
        thrMutexInit_(&mutex);
        thrCondInit_(&cond);
    }
    ~CondFixture() {
        thrCondDestroy_(&cond);
        thrMutexDestroy_(&mutex);
    }
    int waiters() {
        thrMutexLock_(&mutex);
        int n = cond.waiters;
        thrMutexUnlock_(&mutex);
        return n;
    }
    // Waiters and the wake-ups granted to them and not yet taken.
    std::pair<int, int> counters() {
        pthread_mutex_lock(&cond.lock);
        std::pair<int, int> c{cond.waiters, cond.releases};
        pthread_mutex_unlock(&cond.lock);
        return c;
    }
    bool awaitWaiters(int n) {
        return awaitUntil([&] { return waiters() >= n; });
    }
};

TEST(ThrCond, SignalWithNoWaiterIsLost) {
    CondFixture f;
    thrCondSignal_(&f.cond);
    thrCondBroadcast_(&f.cond);
    EXPECT_EQ(f.counters(), std::make_pair(0, 0));
    thrMutexLock_(&f.mutex);
    EXPECT_EQ(thrCondTimedWait_(&f.cond, &f.mutex, 0), THR_TIMED_OUT);
    thrMutexUnlock_(&f.mutex);

    // Two waiters, then one signal: had the early signals been kept, both
    // would wake.  Exactly one does; the other still waits, owed nothing.
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&] {
            thrMutexLock_(&f.mutex);
            if (thrCondWait_(&f.cond, &f.mutex) == 0)
                woken++;
            thrMutexUnlock_(&f.mutex);
        });
    ASSERT_TRUE(f.awaitWaiters(2));
    thrCondSignal_(&f.cond);
    ASSERT_TRUE(awaitUntil([&] { return woken.load() >= 1; }));
    EXPECT_EQ(f.counters(), std::make_pair(1, 0));
    EXPECT_EQ(woken.load(), 1);
    thrCondSignal_(&f.cond);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(ThrCond, BroadcastWakesAllThreeWaiters) {
    CondFixture f;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&] {
            thrMutexLock_(&f.mutex);
            if (thrCondWait_(&f.cond, &f.mutex) == 0)
                woken++;
            thrMutexUnlock_(&f.mutex);
        });
    ASSERT_TRUE(f.awaitWaiters(3));
    thrCondBroadcast_(&f.cond);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST(ThrCond, SignalWakesOneWaiterAtATime) {
    CondFixture f;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&] {
            thrMutexLock_(&f.mutex);
            thrCondWait_(&f.cond, &f.mutex);
            woken++;
            thrMutexUnlock_(&f.mutex);
        });
    ASSERT_TRUE(f.awaitWaiters(2));
    thrCondSignal_(&f.cond);
    ASSERT_TRUE(awaitUntil([&] { return woken.load() >= 1; }));
    // The one wake-up granted is taken and the other thread still waits:
    // nothing is left that could wake it.
    ASSERT_TRUE(awaitUntil([&] { return f.counters() == std::make_pair(1, 0); }));
    EXPECT_EQ(woken.load(), 1);
    thrCondSignal_(&f.cond);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), 2);
}

// A thread waits; the signal is given while the signaller holds the mutex,
// then the signaller itself waits.  It began after the signal, so it must
// not take that wake-up: it times out after about a second, holding the
// mutex again, while the first waiter is woken.
TEST(ThrCond, LateWaiterIsNotWokenAndTimedWaitReturnsTimeOutHoldingTheMutex) {
    CondFixture f;
    std::atomic<int> firstResult{-1};
    std::thread first([&] {
        thrMutexLock_(&f.mutex);
        firstResult = thrCondWait_(&f.cond, &f.mutex);
        thrMutexUnlock_(&f.mutex);
    });
    ASSERT_TRUE(f.awaitWaiters(1));
    thrMutexLock_(&f.mutex);
    thrCondSignal_(&f.cond);
    auto start = std::chrono::steady_clock::now();
    int rc = thrCondTimedWait_(&f.cond, &f.mutex, 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, THR_TIMED_OUT);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    std::thread([&] { EXPECT_NE(pthread_mutex_trylock(&f.mutex), 0); }).join();
    thrMutexUnlock_(&f.mutex);
    first.join();
    EXPECT_EQ(firstResult.load(), 0);
}

TEST(ThrEvent, SetReleasesOneWaitAndResets) {
    thrEvent_t ev;
    ASSERT_EQ(thrEventCreate_(&ev), 0);
    EXPECT_EQ(ev.open, 1);
    thrEventSet_(&ev);
    EXPECT_EQ(thrEventWait_(&ev), 0) << "a set before the wait is kept for it";
    EXPECT_EQ(ev.set, 0) << "auto-reset";
    std::atomic<int> passed{0};
    std::atomic<pid_t> waiterTid{0};
    std::thread waiter([&] {
        waiterTid = gettid();
        thrEventWait_(&ev);
        passed = 1;
    });
    // Once the waiter sleeps in its wait, it has found the event not set.
    ASSERT_TRUE(awaitUntil([&] {
        return waiterTid.load() != 0 &&
               testutil::blockedIn(getpid(), waiterTid.load(), testutil::futexCalls());
    }));
    EXPECT_EQ(passed.load(), 0);
    thrEventSet_(&ev);
    waiter.join();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(thrEventClose_(&ev), 0);
    EXPECT_EQ(ev.open, 0);
    EXPECT_EQ(thrEventClose_(&ev), 0) << "closing a closed event does nothing";
}

void* exitWithSeven(void*) {
    thrExit_(7);
    return nullptr;
}

TEST(ThrThread, JoinGivesTheExitCode) {
    thrThread_t t;
    ASSERT_EQ(thrCreate_(&t, exitWithSeven, nullptr), 0);
    void* result = nullptr;
    ASSERT_EQ(thrJoin_(t, &result), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 7);
    EXPECT_NE(thrCreate_(&t, nullptr, nullptr), 0);
}

TEST(ThrKey, ValuesArePerThread) {
    thrKey_t key;
    ASSERT_EQ(thrKeyCreate_(&key, nullptr), 0);
    EXPECT_EQ(thrGetSpecific_(&key), nullptr);
    int mine = 1;
    int theirs = 2;
    EXPECT_EQ(thrSetSpecific_(&key, &mine), 0);
    std::thread([&] {
        EXPECT_EQ(thrGetSpecific_(&key), nullptr);
        thrSetSpecific_(&key, &theirs);
        EXPECT_EQ(thrGetSpecific_(&key), &theirs);
    }).join();
    EXPECT_EQ(thrGetSpecific_(&key), &mine);
    EXPECT_EQ(thrGetSpecific_(nullptr), nullptr);
    EXPECT_EQ(thrKeyDelete_(&key), 0);
}

TEST(ThrLoops, PollAndRepeatStopAtTheFirstNonZeroResult) {
    struct Counter {
        int calls = 0;
        int argMs = -1;
    } c;
    auto test = [](void* arg, int, int ms) {
        auto* k = static_cast<Counter*>(arg);
        k->argMs = ms;
        return ++k->calls == 3 ? 42 : 0;
    };
    EXPECT_EQ(pollUntil_(test, &c, 1), 42);
    EXPECT_EQ(c.calls, 3);
    EXPECT_EQ(c.argMs, 1);

    int steps = 0;
    int tests = 0;
    auto step = [](void* arg) { return ++*static_cast<int*>(arg); };
    auto check = [](void* arg) { return ++*static_cast<int*>(arg) >= 4 ? -5 : 0; };
    EXPECT_EQ(repeatUntil_(step, &steps, check, &tests), -5);
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(tests, 4);
}

TEST(Timers, ArmCarriesMicrosecondsAndKeepsTheEarliestDeadline) {
    pfClockSetTimeOfDay(10, 999500);
    struct timeval t1;
    struct timeval earliest = armTimer_(&t1, 1);
    EXPECT_EQ(t1.tv_sec, 11);
    EXPECT_EQ(t1.tv_usec, 500);
    EXPECT_EQ(earliest.tv_sec, 11);
    EXPECT_EQ(earliest.tv_usec, 500);

    struct timeval t2;
    earliest = armTimer_(&t2, 5000);
    EXPECT_EQ(t2.tv_sec, 15);
    EXPECT_EQ(t2.tv_usec, 999500);
    EXPECT_EQ(earliest.tv_sec, 11) << "a later timer leaves the earliest deadline";

    struct timeval left;
    EXPECT_EQ(timeLeft_(&left), 1);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 1000);
    // The deadline is forgotten: only the timers asked again count.
    EXPECT_EQ(timerExpired_(&t2), 0);
    EXPECT_EQ(timeLeft_(&left), 1);
    EXPECT_EQ(left.tv_sec, 5);
    EXPECT_EQ(left.tv_usec, 0);

    pfClockAdvance(2);
    EXPECT_EQ(timerExpired_(&t1), 1);
    struct timeval now0;
    armTimer_(&now0, 0);
    EXPECT_EQ(timerExpired_(&now0), 1) << "a timer armed 0 ms ago has expired";
    EXPECT_EQ(timeLeft_(&left), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 0);
    EXPECT_EQ(clearTimers_(), 0);
    pfClockReal();
}

}  // namespace
