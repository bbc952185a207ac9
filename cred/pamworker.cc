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
#include <vector>

#include "platform/clock.h"

namespace {

struct pamJob {
    pamCheckFn check;
    pamDoneFn done;
};

struct senderQueue {
    std::deque<pamJob> jobs;
    int64_t notBefore = 0;  // the end of its last failure's delay
};

// An answer waiting out PAM's failure delay.
struct heldAnswer {
    int64_t due;
    pamDoneFn done;
    int result;
};

struct pamWorker {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<pamJob> rootJobs;
    std::map<std::string, senderQueue> senders;
    std::string lastServed;  // whose check ran last, for the turns
    int othersQueued = 0;
    std::vector<heldAnswer> held;
    bool started = false;
    // When each sender's recent checks were taken.
    std::map<std::string, std::deque<int64_t>> recent;
};

pamWorker& worker() {
    static pamWorker* w = new pamWorker();  // lives as long as its thread
    return *w;
}

// The next sender in turn after the last served whose check may run now;
// senders.end() when none.
std::map<std::string, senderQueue>::iterator nextInTurn(pamWorker& w, int64_t now) {
    auto start = w.senders.upper_bound(w.lastServed);
    for (size_t n = 0; n < w.senders.size(); n++) {
        if (start == w.senders.end())
            start = w.senders.begin();
        if (!start->second.jobs.empty() && start->second.notBefore <= now)
            return start;
        ++start;
    }
    return w.senders.end();
}

void runWork() {
    pamWorker& w = worker();
    std::unique_lock<std::mutex> guard(w.lock);
    for (;;) {
        const int64_t now = pfMonoMs();
        // Answers whose delay is over, first.
        for (size_t i = 0; i < w.held.size(); i++) {
            if (w.held[i].due > now)
                continue;
            heldAnswer a = std::move(w.held[i]);
            w.held.erase(w.held.begin() + static_cast<long>(i));
            guard.unlock();
            a.done(a.result);
            guard.lock();
            i = static_cast<size_t>(-1);
        }
        pamJob job;
        std::string from;
        bool byRoot = false;
        if (!w.rootJobs.empty()) {
            job = std::move(w.rootJobs.front());
            w.rootJobs.pop_front();
            byRoot = true;
        } else {
            auto it = nextInTurn(w, pfMonoMs());
            if (it != w.senders.end()) {
                job = std::move(it->second.jobs.front());
                it->second.jobs.pop_front();
                from = it->first;
                w.lastServed = from;
                w.othersQueued--;
            }
        }
        if (job.check) {
            guard.unlock();
            unsigned delayMs = 0;
            const int result = job.check(&delayMs);
            if (byRoot || delayMs == 0)
                job.done(result);
            guard.lock();
            if (!byRoot && delayMs > 0) {
                const int64_t due = pfMonoMs() + delayMs;
                w.held.push_back({due, std::move(job.done), result});
                auto it = w.senders.find(from);
                if (it != w.senders.end())
                    it->second.notBefore = due;
            }
            continue;
        }
        // Nothing to run now: sleep until the next answer or turn is due.
        int64_t wake = -1;
        for (const heldAnswer& a : w.held)
            wake = wake < 0 || a.due < wake ? a.due : wake;
        for (auto it = w.senders.begin(); it != w.senders.end();) {
            if (it->second.jobs.empty() && it->second.notBefore <= now) {
                it = w.senders.erase(it);
                continue;
            }
            if (!it->second.jobs.empty())
                wake = wake < 0 || it->second.notBefore < wake ? it->second.notBefore : wake;
            ++it;
        }
        if (wake < 0)
            w.ready.wait(guard);
        else
            w.ready.wait_for(guard, std::chrono::milliseconds(wake > now ? wake - now : 1));
    }
}

}  // namespace

bool pamWorkerQueue(const std::string& sender, bool byRoot, pamCheckFn check, pamDoneFn done) {
    pamWorker& w = worker();
    const int64_t now = pfMonoMs();
    std::lock_guard<std::mutex> guard(w.lock);
    if (byRoot) {
        if (w.rootJobs.size() >= kPamRootQueueMax)
            return false;
        w.rootJobs.push_back({std::move(check), std::move(done)});
    } else {
        std::deque<int64_t>& times = w.recent[sender];
        while (!times.empty() && now - times.front() >= 1000)
            times.pop_front();
        auto found = w.senders.find(sender);
        const size_t queued = found != w.senders.end() ? found->second.jobs.size() : 0;
        if (times.size() >= kPamChecksPerSenderPerSecond || queued >= kPamQueuePerSender ||
            w.othersQueued >= kPamQueueMax) {
            if (times.empty())
                w.recent.erase(sender);
            return false;
        }
        times.push_back(now);
        if (w.recent.size() > 4096)
            for (auto i = w.recent.begin(); i != w.recent.end();)
                i = i->second.empty() || now - i->second.back() >= 1000 ? w.recent.erase(i)
                                                                        : std::next(i);
        w.senders[sender].jobs.push_back({std::move(check), std::move(done)});
        w.othersQueued++;
    }
    if (!w.started) {
        std::thread(runWork).detach();
        w.started = true;
    }
    w.ready.notify_one();
    return true;
}
