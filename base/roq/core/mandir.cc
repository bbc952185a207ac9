// The mandatory-directory test.
//
// The main thread and the test thread meet through numbered rounds: the
// main thread asks for round n and accepts only the answer of round n, so
// an answer that comes after its wait gave up is never taken for the
// answer of a later test.
#include "base/roq/core/mandir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/roq/core/startup.h"
#include "msg/namecache.h"
#include "util/logger.h"

int mandatoryDirUnavailable = 0;

namespace {

struct testerState {
    std::mutex lock;
    std::condition_variable startEvent;
    std::condition_variable doneEvent;
    unsigned long asked = 0;     // last round asked for
    unsigned long answered = 0;  // last round answered
    int result = 0;              // the answer of round `answered`
    bool running = false;        // the thread exists
};

testerState& tester() {
    static testerState* s = new testerState;  // lives as long as its thread
    return *s;
}

// One write test: make a file of a name nobody can have planted, close it
// and remove exactly that file.  The name starts with the fixed prefix so an
// administrator recognises a left-over one.
int writeTest(const std::string& dir, const std::string& host) {
    std::string path = dir + "/.ZEB_MANDATORY_DIR_TEST." + host + ".XXXXXX";
    int fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd < 0)
        return 0;
    close(fd);
    unlink(path.c_str());
    return 1;
}

void testerThread(std::string dir, std::string host) {
    testerState& s = tester();
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        // Rounds of the time-out plus 5 s; a time-out simply waits again.
        auto round = std::chrono::seconds(mandatoryDirTimeout + 5);
        if (!s.startEvent.wait_for(lk, round, [&] { return s.asked != s.answered; }))
            continue;
        unsigned long n = s.asked;
        lk.unlock();
        int r = writeTest(dir, host);
        lk.lock();
        s.answered = n;
        s.result = r;
        s.doneEvent.notify_all();
    }
}

}  // namespace

int testMandatoryDir() {
    static const char fname[] = "testMandatoryDir()";
    testerState& s = tester();
    if (!s.running) {
        const char* me = nq_getmyhostname2();
        try {
            std::thread t(testerThread, std::string(mandatoryDir ? mandatoryDir : ""),
                          std::string(me ? me : ""));
            t.detach();
        } catch (const std::system_error&) {
            nq_logmsg(LOG_WARNING, "%s: the failed to create thread for testing files", fname);
            return 0;
        }
        s.running = true;
    }
    std::unique_lock<std::mutex> lk(s.lock);
    unsigned long n = ++s.asked;
    s.startEvent.notify_all();
    if (!s.doneEvent.wait_for(lk, std::chrono::seconds(5), [&] { return s.answered == n; }))
        return 0;
    return s.result == 1 ? 1 : 0;
}

void enterUnavailableMode() {
    if (mandatoryDirUnavailable)
        return;
    mandatoryDirUnavailable = 1;
    nq_logmsg(LOG_ERR,
              "%s: the directory specified by ZEB_MANDATORY_DIR cannot be accessed. Will set "
              "host unavailable.",
              "enterUnavailableMode()");
}

void enterAvailableMode() {
    if (!mandatoryDirUnavailable)
        return;
    mandatoryDirUnavailable = 0;
    nq_logmsg(LOG_WARNING, "%s: the directory specified by ZEB_MANDATORY_DIR is back",
              "enterAvailableMode()");
}
