// The log thread and its queues.
#include "util/logthread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "util/eventlog.h"
#include "util/logger.h"
#include "util/logstate.h"
#include "util/strutil.h"
#include "util/testhooks.h"

namespace {

const int kDefaultQueue = 10000;
const int kOverflowMax = 10000;
const size_t kBatchSize = 4096;
const size_t kLineMax = 32767;
const time_t kRepeatWindow = 600;
const time_t kIdleFlush = 2;

enum { TS_IDLE = 0, TS_RUNNING = 1, TS_CLOSING = 2, TS_ENDED = 3 };

struct Settings {
    std::mutex lock;
    bool enabled = false;
    std::string path, ident, dir;
    int maxSizeMb = 0, maxFiles = 0;
    long lastCheck = 0;
};

struct Item {
    std::string text;
    int level;
    int lines;
};

struct Queues {
    std::mutex lock;
    std::condition_variable notEmpty, ended;
    int state = TS_IDLE;
    std::deque<Item> main;
    int mainMax = kDefaultQueue;
    std::deque<Item> overflow;
    int queueSize = kDefaultQueue;
    std::string batch;
    int batchLines = 0;
    time_t lastHandOff = 0;
    bool discard = true;
    int dropped = 0;
    time_t firstDrop = 0, lastDrop = 0;
    int droppedByLevel[5] = {};
    bool hold = false;
    std::thread thread;
};

Settings& settings() {
    static Settings s;
    return s;
}

Queues& queues() {
    static Queues q;
    return q;
}

// Per calling thread: the repeat suppression of the hand-off.
struct Caller {
    std::string lastText;
    bool haveLast = false;
    int repeat = 0;
    time_t lastQueued = 0;
    time_t lastRepeat = 0;
};
thread_local Caller tCaller;

std::string timeText(time_t t) {
    char buf[80];
    timeToTextBuf_(nullptr, TIME_TEXT_NO_WEEKDAY, &t, buf, sizeof buf);
    return buf;
}

std::string prefix(time_t t, int level, const char* version) {
    char buf[256];
    snprintf(buf, sizeof buf, "%s %d:%lu %d %s", timeText(t).c_str(), static_cast<int>(getpid()),
             static_cast<unsigned long>(gettid()), level, version);
    return buf;
}

void recordDrop(Queues& q, const Item& item) {
    time_t now = pfTime();
    if (q.dropped == 0)
        q.firstDrop = now;
    q.dropped += item.lines;
    q.lastDrop = now;
    if (item.level >= 0 && item.level <= 4)
        q.droppedByLevel[item.level] += item.lines;
}

void appendMain(Queues& q, Item item) {
    if (q.main.empty())
        q.notEmpty.notify_one();
    q.main.push_back(std::move(item));
}

// Queues the batch when it holds lines.  Queue lock held.
void queueBatch(Queues& q) {
    if (q.batchLines == 0)
        return;
    Item batch{std::move(q.batch), LOG_NOTICE, q.batchLines};
    q.batch.clear();
    q.batchLines = 0;
    if (q.discard && static_cast<int>(q.main.size()) >= q.mainMax)
        recordDrop(q, batch);
    else
        appendMain(q, std::move(batch));
}

// One line on its own.  Queue lock held.
void enqueue(Queues& q, Item item) {
    queueBatch(q);
    if (q.discard && static_cast<int>(q.main.size()) >= q.mainMax) {
        if (item.level <= LOG_WARNING && static_cast<int>(q.overflow.size()) < kOverflowMax) {
            if (q.overflow.empty() && q.main.empty())
                q.notEmpty.notify_one();
            q.overflow.push_back(std::move(item));
        } else {
            recordDrop(q, item);
        }
        return;
    }
    appendMain(q, std::move(item));
}

struct Taken {
    std::deque<Item> main, overflow;
    std::string batch;
    int dropped = 0;
    time_t firstDrop = 0, lastDrop = 0;
    int byLevel[5] = {};
    bool queueFull = false;
};

// A log file that stops taking lines (a full file system, a quota) is
// said once, to the event log and the terminal, as the line writer says
// it; the first batch that goes through again clears it.
bool gThreadWriteFailSaid = false;

void writeOut(FILE* f, const std::string& text) {
    if (f != nullptr) {
        fwrite(text.data(), 1, text.size(), f);
        fflush(f);
    } else {
        logLinesToEventLog_(text.c_str());
    }
}

// After a batch: whether the file took it, said once when it did not.
void judgeWrites(FILE* f, const std::string& path, const std::string& ident) {
    if (f == nullptr)
        return;
    if (!ferror(f)) {
        gThreadWriteFailSaid = false;
        return;
    }
    const int err = errno;
    if (gThreadWriteFailSaid)
        return;
    gThreadWriteFailSaid = true;
    const char* id = ident.empty() ? "roq" : ident.c_str();
    syslog(LOG_ERR, "%s: cannot write the log file %.1024s: %s; tried again at every line", id,
           path.c_str(), strerror(err));
    fprintf(stderr, "%s: cannot write the log file %.1024s: %s; tried again at every line\n", id,
            path.c_str(), strerror(err));
}

void threadBody() {
    Queues& q = queues();
    Settings& s = settings();
    const char* version = "3.4.0";
    {
        int mask = getLogMask_();
        if (mask & (1 << LOG_NOTICE)) {
            FILE* f = nullptr;
            std::string line =
                prefix(pfTime(), LOG_NOTICE, version) + " The log thread is started.\n";
            std::string path;
            {
                std::lock_guard<std::mutex> g(s.lock);
                path = s.path;
            }
            if (openLogFileSafe_(path.c_str(), &f) == 0) {
                writeOut(f, line);
                fclose(f);
            } else {
                logLinesToEventLog_(line.c_str());
            }
        }
    }
    while (true) {
        Taken t;
        {
            std::unique_lock<std::mutex> g(q.lock);
            if (q.state == TS_CLOSING && q.main.empty() && q.overflow.empty() && q.batchLines == 0)
                break;
            if ((q.main.empty() && q.overflow.empty()) || q.hold)
                q.notEmpty.wait_for(g, std::chrono::seconds(kIdleFlush));
            if (q.hold && q.state != TS_CLOSING)
                continue;
            t.queueFull = static_cast<int>(q.main.size()) >= q.queueSize;
            t.main.swap(q.main);
            t.overflow.swap(q.overflow);
            t.dropped = q.dropped;
            t.firstDrop = q.firstDrop;
            t.lastDrop = q.lastDrop;
            memcpy(t.byLevel, q.droppedByLevel, sizeof t.byLevel);
            q.dropped = 0;
            memset(q.droppedByLevel, 0, sizeof q.droppedByLevel);
            if (q.batchLines > 0 &&
                (pfTime() - q.lastHandOff > kIdleFlush || q.state == TS_CLOSING)) {
                t.batch.swap(q.batch);
                q.batchLines = 0;
            }
        }
        if (t.main.empty() && t.overflow.empty() && t.batch.empty() && t.dropped == 0)
            continue;

        int mask = getLogMask_();
        std::string path, ident, dir;
        int maxSize, maxFiles;
        {
            std::lock_guard<std::mutex> g(s.lock);
            path = s.path;
            ident = s.ident;
            dir = s.dir;
            maxSize = s.maxSizeMb;
            maxFiles = s.maxFiles;
        }
        FILE* f = nullptr;
        if (openLogFileSafe_(path.c_str(), &f) == 0) {
            long now = static_cast<long>(pfTime());
            if (now - s.lastCheck >= 1) {
                s.lastCheck = now;
                logRotateFile(fileno(f), path, dir, ident, logHostPart(), maxSize, maxFiles);
            }
        }
        for (const Item& item : t.main)
            writeOut(f, item.text);
        for (const Item& item : t.overflow)
            writeOut(f, item.text);
        if (t.dropped > 0 && (mask & (1 << LOG_WARNING))) {
            std::string line = prefix(pfTime(), LOG_WARNING, version) + " Total " +
                               std::to_string(t.dropped) + " messages was dropt from [" +
                               timeText(t.firstDrop) + "] to [" + timeText(t.lastDrop) +
                               "] as the queue is full";
            static const char* const kNames[] = {"LOG_EMERG", "LOG_ALERT", "LOG_CRIT", "LOG_ERR",
                                                 "LOG_WARNING"};
            bool any = false;
            for (int n : t.byLevel)
                any = any || n != 0;
            if (any) {
                line += ", include";
                for (int l = 0; l < 5; l++)
                    if (t.byLevel[l] != 0)
                        line +=
                            std::string(" ") + kNames[l] + ":" + std::to_string(t.byLevel[l]) + " ";
            }
            line += ".\n";
            writeOut(f, line);
        } else if (t.queueFull && t.dropped == 0 && (mask & (1 << LOG_WARNING))) {
            writeOut(f, prefix(pfTime(), LOG_WARNING, version) + " The logging queue is full.\n");
        }
        if (!t.batch.empty())
            writeOut(f, t.batch);
        judgeWrites(f, path, ident);
        if (f != nullptr)
            fclose(f);
    }
    std::lock_guard<std::mutex> g(q.lock);
    q.state = TS_ENDED;
    q.ended.notify_all();
}

// Starts the thread.  Queue lock held.
bool startThread(Queues& q) {
    q.main.clear();
    q.overflow.clear();
    q.batch.clear();
    q.batchLines = 0;
    q.mainMax = q.queueSize;
    q.dropped = 0;
    memset(q.droppedByLevel, 0, sizeof q.droppedByLevel);
    q.lastHandOff = pfTime();
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
        q.thread = std::thread(threadBody);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    q.state = TS_RUNNING;
    return true;
}

bool yesNo(const char* text, int* out) {
    if (strcasecmp(text, "y") == 0)
        *out = 1;
    else if (strcasecmp(text, "n") == 0)
        *out = 0;
    else
        return false;
    return true;
}

}  // namespace

int initLogThread_(int queueSize, int discard) {
    Settings& s = settings();
    Queues& q = queues();
    char path[4096], ident[256], dir[4096];
    int maxSize = 0, maxFiles = 0;
    getLogSettings_(path, sizeof path, ident, sizeof ident, dir, sizeof dir, &maxSize, &maxFiles);
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.path = path;
        s.ident = ident;
        s.dir = dir;
        s.maxSizeMb = maxSize;
        s.maxFiles = maxFiles;
        s.enabled = true;
    }
    std::lock_guard<std::mutex> g(q.lock);
    q.queueSize = queueSize >= 100 && queueSize <= 500000 ? queueSize : kDefaultQueue;
    q.mainMax = q.queueSize;
    q.discard = discard != 0;
    q.state = TS_IDLE;
    return 0;
}

int isLogThreadEnabled_() {
    Settings& s = settings();
    std::lock_guard<std::mutex> g(s.lock);
    return s.enabled ? 1 : 0;
}

int logThreadMsg_(int level, const char* fmt, va_list ap) {
    int savedErrno = errno;
    if (!isLogThreadEnabled_() || getLogState_() == LOG_STATE_STDERR || fmt == nullptr)
        return -1;
    int mask = getLogMask_();
    if (level < 0 || level > 30 || (mask & (1 << level)) == 0)
        return 0;
    Queues& q = queues();
    {
        std::lock_guard<std::mutex> g(q.lock);
        if (q.state == TS_IDLE && !startThread(q))
            return -1;
    }
    thread_local std::vector<char> buffer;  // heap, not the thread's stack
    if (buffer.empty())
        buffer.resize(kLineMax + 1);
    char* text = buffer.data();
    va_list copy;
    va_copy(copy, ap);
    logFormatText(text, buffer.size(), fmt, savedErrno, copy);
    va_end(copy);

    Caller& c = tCaller;
    time_t now = pfTime();
    if (c.haveLast && c.lastText == text && now - c.lastQueued < kRepeatWindow) {
        c.repeat++;
        c.lastRepeat = now;
        return 0;
    }
    const char* version = "3.4.0";
    std::string line;
    int lines = 1;
    if (c.repeat != 0) {
        line = prefix(c.lastRepeat, level, version) + " Last message repeated " +
               std::to_string(c.repeat) + " time(s).\n";
        lines++;
    }
    line += prefix(now, level, version) + " " + text + "\n";
    if (line.size() > kLineMax)
        line.resize(kLineMax);
    c.lastText = text;
    c.haveLast = true;
    c.repeat = 0;
    c.lastQueued = now;

    std::lock_guard<std::mutex> g(q.lock);
    if (q.state == TS_ENDED)
        return -1;
    q.lastHandOff = now;
    if (level <= LOG_WARNING || q.state == TS_CLOSING || line.size() > kBatchSize - 1) {
        enqueue(q, Item{std::move(line), level, lines});
        return 0;
    }
    if (q.batch.size() + line.size() > kBatchSize - 1)
        queueBatch(q);
    q.batch += line;
    q.batchLines += lines;
    return 0;
}

void closeLogThread() {
    Queues& q = queues();
    std::thread worker;
    {
        std::unique_lock<std::mutex> g(q.lock);
        if (q.state != TS_RUNNING)
            return;
        q.state = TS_CLOSING;
        q.hold = false;
        queueBatch(q);
        q.notEmpty.notify_one();
        q.ended.wait(g, [&q] { return q.state == TS_ENDED; });
        worker.swap(q.thread);
    }
    if (worker.joinable())
        worker.join();
    nq_logmsg(LOG_NOTICE, "%s: the log thread is closed.", "closeLogThread");
}

void setLogThreadQueueSize_(int size) {
    if (!isLogThreadEnabled_() || size < 100 || size > 500000)
        return;
    Queues& q = queues();
    std::lock_guard<std::mutex> g(q.lock);
    q.queueSize = size;
    q.mainMax = size;
}

void parseLogThreadParams_(const char* thread, const char* size, const char* discard, int* enable,
                           int* queueSize, int* discardOut) {
    *enable = 1;
    *queueSize = kDefaultQueue;
    *discardOut = 1;
    if (thread != nullptr && !yesNo(thread, enable)) {
        *enable = 1;
        nq_logmsg(LOG_WARNING,
                  "Invalid NQX_LOG_THREAD value defined in the nqx.conf file, system will default "
                  "to set the value as Y.");
    }
    if (size != nullptr) {
        bool digits = *size != '\0' && strlen(size) <= 6;
        for (const char* p = size; digits && *p; p++)
            digits = *p >= '0' && *p <= '9';
        long v = digits ? strtol(size, nullptr, 10) : 0;
        if (digits && v >= 100 && v <= 500000)
            *queueSize = static_cast<int>(v);
        else
            nq_logmsg(LOG_WARNING,
                      "Invalid NQX_LOG_QUEUE_SIZE value defined in the nqx.conf file, system will "
                      "default to %d.",
                      kDefaultQueue);
    }
    if (discard != nullptr && !yesNo(discard, discardOut)) {
        *discardOut = 1;
        nq_logmsg(LOG_WARNING,
                  "Invalid NQX_DISCARD_LOG value defined in the nqx.conf file, system will default "
                  "to set the value as Y.");
    }
}

void setLogThreadPath_(const char* path) {
    std::lock_guard<std::mutex> g(settings().lock);
    settings().path = path ? path : "";
}
void setLogThreadIdent_(const char* ident) {
    std::lock_guard<std::mutex> g(settings().lock);
    settings().ident = ident ? ident : "";
}
void setLogThreadDir_(const char* dir) {
    std::lock_guard<std::mutex> g(settings().lock);
    settings().dir = dir ? dir : "";
}
const char* getLogThreadPath_() {
    thread_local std::string copy;
    std::lock_guard<std::mutex> g(settings().lock);
    copy = settings().path;
    return copy.c_str();
}
const char* getLogThreadIdent_() {
    thread_local std::string copy;
    std::lock_guard<std::mutex> g(settings().lock);
    copy = settings().ident;
    return copy.c_str();
}
const char* getLogThreadDir_() {
    thread_local std::string copy;
    std::lock_guard<std::mutex> g(settings().lock);
    copy = settings().dir;
    return copy.c_str();
}
void setLogThreadRotation_(int maxSizeMb, int maxFiles) {
    std::lock_guard<std::mutex> g(settings().lock);
    settings().maxSizeMb = maxSizeMb;
    settings().maxFiles = maxFiles;
}
void getLogThreadRotation_(int* maxSizeMb, int* maxFiles) {
    std::lock_guard<std::mutex> g(settings().lock);
    *maxSizeMb = settings().maxSizeMb;
    *maxFiles = settings().maxFiles;
}

int openLogFileSafe_(const char* path, FILE** out) {
    *out = nullptr;
    if (path == nullptr || *path == '\0')
        return -1;
    // The same checks as the line writer: in a directory others may write
    // to, only a file of our own is used, and a new one stays ours.
    int fd = logOpenOwn(path);
    if (fd < 0) {
        if (errno != ENOENT)
            return -1;
        fd = logCreateNew(path, 0644);
        if (fd < 0)
            return -1;
        logGiveOwner(fd, path);
    }
    *out = fdopen(fd, "a");
    if (*out == nullptr) {
        close(fd);
        return -1;
    }
    return 0;
}

void logLinesToEventLog_(const char* text) {
    if (text == nullptr)
        return;
    // After the time text ("Mmm dd hh:mm:ss yyyy"), "pid:tid level ...".
    const size_t kTimeLen = 20;
    const char* p = text;
    while (*p != '\0') {
        const char* end = strchr(p, '\n');
        std::string line(p, end ? static_cast<size_t>(end - p) : strlen(p));
        int level = 7;
        if (line.size() > kTimeLen + 1) {
            size_t blank = line.find(' ', kTimeLen + 1);
            if (blank != std::string::npos && blank + 1 < line.size()) {
                char* stop = nullptr;
                long v = strtol(line.c_str() + blank + 1, &stop, 10);
                if (stop != line.c_str() + blank + 1 && v >= 0 && v <= 7)
                    level = static_cast<int>(v);
            }
        }
        if (!line.empty())
            reportEventLogLine(level, line.c_str());
        if (end == nullptr)
            break;
        p = end + 1;
    }
}

void holdLogThread_(int hold) {
    Queues& q = queues();
    std::lock_guard<std::mutex> g(q.lock);
    q.hold = hold != 0;
    if (!q.hold)
        q.notEmpty.notify_one();
}

void resetLogThread_() {
    closeLogThread();
    Queues& q = queues();
    {
        std::lock_guard<std::mutex> g(q.lock);
        if (q.thread.joinable())
            q.thread.detach();
        q.state = TS_IDLE;
        q.main.clear();
        q.overflow.clear();
        q.batch.clear();
        q.batchLines = 0;
        q.dropped = 0;
        q.hold = false;
        q.queueSize = q.mainMax = kDefaultQueue;
        q.discard = true;
    }
    std::lock_guard<std::mutex> g(settings().lock);
    settings().enabled = false;
    settings().path.clear();
    tCaller = Caller();
}
