// The password worker.  See pamworker.h.
#include "cred/pamworker.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/clock.h"

namespace {

struct pamWorker {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool started = false;
    // When each sender's recent checks were taken.
    std::map<std::string, std::deque<int64_t>> recent;
};

pamWorker& worker() {
    static pamWorker* w = new pamWorker();  // lives as long as its thread
    return *w;
}

void runWork() {
    pamWorker& w = worker();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> guard(w.lock);
            w.ready.wait(guard, [&] { return !w.queue.empty(); });
            work = std::move(w.queue.front());
            w.queue.pop_front();
        }
        work();
    }
}

}  // namespace

bool pamWorkerQueue(const std::string& sender, bool byRoot, std::function<void()> work) {
    pamWorker& w = worker();
    const int64_t now = pfMonoMs();
    std::lock_guard<std::mutex> guard(w.lock);
    std::deque<int64_t>& times = w.recent[sender];
    while (!times.empty() && now - times.front() >= 1000)
        times.pop_front();
    if ((!byRoot && times.size() >= kPamChecksPerSenderPerSecond) ||
        w.queue.size() >= kPamQueueMax) {
        if (times.empty())
            w.recent.erase(sender);
        return false;
    }
    if (!byRoot)
        times.push_back(now);
    else if (times.empty())
        w.recent.erase(sender);
    if (w.recent.size() > 4096)
        for (auto i = w.recent.begin(); i != w.recent.end();)
            i = i->second.empty() || now - i->second.back() >= 1000 ? w.recent.erase(i)
                                                                    : std::next(i);
    if (!w.started) {
        std::thread(runWork).detach();
        w.started = true;
    }
    w.queue.push_back(std::move(work));
    w.ready.notify_one();
    return true;
}
