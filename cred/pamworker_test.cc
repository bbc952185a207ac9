// The password worker's turns: a sender's failed check keeps its delay
// without holding anyone else's, root has room of its own and goes first,
// and senders are served in turn.  The checks are plain functions: what
// they return stands for PAM's verdict and failure delay.
#include "cred/pamworker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

// What the worker ran and answered, in order; shared with the callbacks,
// which may outlive a test that failed.
struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> checks, answers;

    pamCheckFn check(const std::string& name, int result, unsigned delayMs) {
        return [this, name, result, delayMs](unsigned* delay) {
            std::lock_guard<std::mutex> guard(lock);
            checks.push_back(name);
            *delay = delayMs;
            return result;
        };
    }
    pamDoneFn done(const std::string& name) {
        return [this, name](int) {
            std::lock_guard<std::mutex> guard(lock);
            answers.push_back(name);
            changed.notify_all();
        };
    }
    // Waits (at most 20 s) until the answer for name has come.
    bool await(const std::string& name) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] {
            for (const std::string& a : answers)
                if (a == name)
                    return true;
            return false;
        });
    }
    bool answered(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& a : answers)
            if (a == name)
                return true;
        return false;
    }
};

// Sender names of this process and test: the worker lives as long as the
// process, and keeps each sender's recent checks for a second.
std::string senderName(const char* test, const char* who) {
    return std::string(test) + "-" + who + "-" + std::to_string(getpid());
}

TEST(PamWorker, AFailureDelayHoldsOnlyItsSender) {
    auto rec = std::make_shared<Record>();
    const std::string a = senderName("delay", "a"), b = senderName("delay", "b");
    // a's first check fails with a delay; its second waits for that delay,
    // b's, queued after both, does not.
    ASSERT_TRUE(pamWorkerQueue(a, false, rec->check("a1", 1, 1500), rec->done("a1")));
    ASSERT_TRUE(pamWorkerQueue(a, false, rec->check("a2", 0, 0), rec->done("a2")));
    ASSERT_TRUE(pamWorkerQueue(b, false, rec->check("b1", 0, 0), rec->done("b1")));
    ASSERT_TRUE(rec->await("b1"));
    EXPECT_FALSE(rec->answered("a1")) << "the delay was kept by holding the worker";
    ASSERT_TRUE(rec->await("a1"));
    ASSERT_TRUE(rec->await("a2"));
    std::lock_guard<std::mutex> guard(rec->lock);
    EXPECT_EQ(rec->checks, (std::vector<std::string>{"a1", "b1", "a2"}));
    EXPECT_EQ(rec->answers, (std::vector<std::string>{"b1", "a1", "a2"}));
}

TEST(PamWorker, RootHasRoomAndGoesFirstAndOthersTakeTurns) {
    auto rec = std::make_shared<Record>();
    // The worker is held by a first check until every other is queued.
    auto release = std::make_shared<std::promise<void>>();
    auto begun = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    ASSERT_TRUE(pamWorkerQueue(
        senderName("room", "blocker"), false,
        [released, begun](unsigned* delay) {
            begun->set_value();
            released.wait();
            *delay = 0;
            return 0;
        },
        rec->done("blocker")));
    ASSERT_EQ(begun->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    struct Case {
        const char* sender;
        bool root;
        bool accepted;
    } cases[] = {
        {"s1", false, true},
        {"s1", false, true},
        {"s1", false, false},  // its queue is full
        {"s2", false, true},
        {"s2", false, true},
        {"s3", false, true},
        {"s3", false, true},
        {"s4", false, true},
        {"s4", false, true},
        {"s5", false, false},  // the others' room is
                               // full
        {"root", true, true},
        {"root", true, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        const std::string name = std::string(k.sender) + "#" + std::to_string(n++);
        EXPECT_EQ(pamWorkerQueue(senderName("room", k.sender), k.root, rec->check(name, 0, 0),
                                 rec->done(name)),
                  k.accepted)
            << name;
    }
    release->set_value();
    ASSERT_TRUE(rec->await("s4#8"));
    ASSERT_TRUE(rec->await("root#11"));
    std::lock_guard<std::mutex> guard(rec->lock);
    ASSERT_EQ(rec->checks.size(), 10u);
    // Root's first, then one of each sender in turn.
    EXPECT_EQ(rec->checks[0], "root#10");
    EXPECT_EQ(rec->checks[1], "root#11");
    EXPECT_EQ(
        std::vector<std::string>(rec->checks.begin() + 2, rec->checks.end()),
        (std::vector<std::string>{"s1#0", "s2#3", "s3#5", "s4#7", "s1#1", "s2#4", "s3#6", "s4#8"}));
}

}  // namespace
