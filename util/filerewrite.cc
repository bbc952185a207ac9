// Reading a configuration file whole and replacing it through a temporary
// file, fsync and rename, so that an edit never leaves a file half written.
#include "util/filerewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "util/logger.h"

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            close(fd);
    }
};

// The directory part of a path ("." for a bare name).
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a rewrite replaces: the link's target when links are followed.
int resolveTarget(const char* caller, const char* path, int followLink, std::string* target) {
    struct stat st;
    if (!followLink || lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        *target = path;
        return 0;
    }
    std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
    if (!real) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %m", caller, "realpath", path);
        return -1;
    }
    *target = real.get();
    return 0;
}

// The temporary files of earlier rewrites of the same file that were
// killed before their rename: this process's user's own plain files of
// the form ".<name>.XXXXXX", untouched for a minute (a rewrite still
// running elsewhere keeps its file).
void clearLeftovers(const std::string& dir, const std::string& base) {
    const std::string prefix = "." + base + ".";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    const time_t now = time(nullptr);
    while (const struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || st.st_nlink != 1 || now - st.st_mtime < 60)
            continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

mode_t creationMode() {
    mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

// A file's new text, not yet on disk: whole (text), or, in a capture,
// what appends add (tail) to a text the writer holds queued (base, whose
// first baseLen bytes were the file's when the append read it).  A queued
// text is one copy, shared by the queue's jobs of the file; it changes only
// at a commit on the loop thread, under the writer's lock, while no batch
// has taken it: appends extend it there, so that a file that grows a line
// at a time (a join each) costs an edit its line, not the whole file.
struct fwText {
    std::string caller;
    std::shared_ptr<std::string> text;
    std::shared_ptr<std::string> base;
    size_t baseLen = 0;
    std::string tail;
    bool hasMode = false;
    struct stat modeFrom = {};

    size_t size() const { return text != nullptr ? text->size() : baseLen + tail.size(); }
    // The last byte of the text ('\0' when it is empty).
    char last() const {
        if (text != nullptr)
            return text->empty() ? '\0' : text->back();
        if (!tail.empty())
            return tail.back();
        return baseLen > 0 ? (*base)[baseLen - 1] : '\0';
    }
    std::string whole() const {
        if (text != nullptr)
            return *text;
        std::string all;
        all.reserve(baseLen + tail.size());
        all.append(*base, 0, baseLen);
        all += tail;
        return all;
    }
};
using fwTexts = std::map<std::string, fwText>;  // by the file replaced

// The capture standing on this thread, if any, and the steps that wait
// for its files to be on disk.
thread_local fwTexts* fwCapture = nullptr;
thread_local std::vector<std::function<void()>>* fwAfter = nullptr;

struct fwJob {
    uint64_t ticket;
    fwTexts files;
    bool watched;  // its result is kept until taken
};

// The steps each watched job runs once it is on disk, on the thread that
// takes its result.
std::unordered_map<uint64_t, std::vector<std::function<void()>>>& fwAfterSteps() {
    static auto* steps = new std::unordered_map<uint64_t, std::vector<std::function<void()>>>();
    return *steps;
}

struct fwState {
    std::mutex lock;
    std::condition_variable work;   // jobs queued
    std::condition_variable ended;  // a batch ended
    std::deque<fwJob> queue;
    std::unordered_map<uint64_t, int> results;
    // The newest text queued for each file until it is on disk (or its
    // write failed), with the ticket of the job that queued it: what every
    // read sees meanwhile.
    std::map<std::string, std::pair<uint64_t, fwText>> queued;
    uint64_t next = 1;
    int running = 0;
    int outstanding = 0;
    bool started = false;
    int notice[2] = {-1, -1};
    int gapMs = 100;
    std::chrono::steady_clock::time_point lastStart{};
};

fwState& fwWriter() {
    // Never destroyed: the thread may outlive static destruction at exit.
    static fwState* w = new fwState();
    return *w;
}

// The file's text not yet on disk, as this thread is to see it (its
// capture's, else the newest queued): its mode into *meta, and a copy of
// the text into *text or its size into *size where asked; false when there
// is none.  A queued text is read under the writer's lock.
bool fwPendingOf(const char* path, int followLink, fwText* meta, std::string* text, size_t* size) {
    if (path == nullptr)
        return false;
    std::string key = path;
    struct stat st;
    if (followLink && lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
        if (real)
            key = real.get();
    }
    auto take = [&](const fwText& p) {
        meta->hasMode = p.hasMode;
        meta->modeFrom = p.modeFrom;
        if (text != nullptr)
            *text = p.whole();
        if (size != nullptr)
            *size = p.size();
    };
    if (fwCapture != nullptr) {
        auto it = fwCapture->find(key);
        if (it != fwCapture->end()) {
            take(it->second);
            return true;
        }
    }
    fwState& w = fwWriter();
    std::lock_guard<std::mutex> guard(w.lock);
    auto it = w.queued.find(key);
    if (it == w.queued.end())
        return false;
    take(it->second.second);
    return true;
}

// The gate of rewrites reached from the loop thread.
std::atomic<bool> fwLoopMarked{false};
pthread_t fwLoopThread;
#ifdef ROQ_LOOP_GATES
std::atomic<bool> fwLoopAborts{true};
#else
std::atomic<bool> fwLoopAborts{false};
#endif
std::atomic<int> fwLoopRewrites{0};

bool fwOnLoopThread() {
    return fwLoopMarked.load() && pthread_equal(pthread_self(), fwLoopThread);
}

int fwRewriteNow(const char* caller, const char* path, const std::string& text, int followLink,
                 const struct stat* modeFrom);

}  // namespace

int readWholeFile(const char* caller, const char* path, std::string* text, int noFollow) {
    fwText p;
    if (fwPendingOf(path, !noFollow, &p, text, nullptr))
        return 0;
    int flags = O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    FdCloser fd{open(path, flags)};
    if (fd.fd < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, "fopen", path);
        return -1;
    }
    text->clear();
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(fd.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, "fread", path);
            return -1;
        }
        if (n == 0)
            break;
        text->append(buf.data(), static_cast<size_t>(n));
    }
    return 0;
}

namespace {

// A rewrite outside a capture: written now, which the loop thread never
// is to do.
int fwRewriteGated(const char* caller, const char* path, const std::string& text, int followLink,
                   const struct stat* modeFrom) {
    if (fwOnLoopThread()) {
        fwLoopRewrites++;
        nq_logmsg(LOG_CRIT, "%s: %s(%s) reached from the loop thread: the loop never syncs a file",
                  caller, "rewriteFileSafely", path);
        if (fwLoopAborts.load())
            abort();
    }
    return fwRewriteNow(caller, path, text, followLink, modeFrom);
}

}  // namespace

int rewriteFileSafely(const char* caller, const char* path, const std::string& text, int followLink,
                      const struct stat* modeFrom) {
    if (fwCapture != nullptr)
        return rewriteFileSafely(caller, path, std::string(text), followLink, modeFrom);
    return fwRewriteGated(caller, path, text, followLink, modeFrom);
}

int rewriteFileSafely(const char* caller, const char* path, std::string&& text, int followLink,
                      const struct stat* modeFrom) {
    if (fwCapture == nullptr)
        return fwRewriteGated(caller, path, text, followLink, modeFrom);
    // Taken into the capture, written by the writer.
    std::string target;
    if (resolveTarget(caller, path, followLink, &target) != 0)
        return -1;
    fwText& p = (*fwCapture)[target];
    if (p.caller.empty()) {
        p.caller = caller;
        if (modeFrom != nullptr) {
            p.hasMode = true;
            p.modeFrom = *modeFrom;
        }
    }
    p.text = std::make_shared<std::string>(std::move(text));
    p.base.reset();
    p.baseLen = 0;
    p.tail.clear();
    return 0;
}

int appendFileSafely(const char* caller, const char* path, const std::string& tail,
                     const std::string& ifEmpty, int followLink, const struct stat* modeFrom) {
    // What goes before the tail: the text of an empty file, or the end of
    // a last line cut short.
    auto lead = [&](size_t size, char last) -> const char* {
        return size == 0 ? ifEmpty.c_str() : last != '\n' ? "\n" : "";
    };
    // The file's text as it stands, a missing file's empty.  -1 after
    // readWholeFile's line.
    auto readNow = [&](std::string* text) {
        struct stat st;
        if (stat(path, &st) != 0 && errno == ENOENT) {
            text->clear();
            return 0;
        }
        return readWholeFile(caller, path, text, !followLink);
    };
    if (fwCapture == nullptr) {
        std::string text;
        if (readNow(&text) != 0)
            return -1;
        text += lead(text.size(), text.empty() ? '\0' : text.back());
        text += tail;
        return fwRewriteGated(caller, path, text, followLink, modeFrom) == 0 ? 0 : -2;
    }
    std::string target;
    if (resolveTarget(caller, path, followLink, &target) != 0)
        return -2;
    auto found = fwCapture->find(target);
    if (found == fwCapture->end()) {
        fwText made;
        made.caller = caller;
        if (modeFrom != nullptr) {
            made.hasMode = true;
            made.modeFrom = *modeFrom;
        }
        fwState& w = fwWriter();
        std::unique_lock<std::mutex> guard(w.lock);
        auto it = w.queued.find(target);
        if (it != w.queued.end()) {
            made.base = it->second.second.text;
            made.baseLen = made.base->size();
        } else {
            guard.unlock();
            std::string text;
            if (readNow(&text) != 0)
                return -1;
            made.text = std::make_shared<std::string>(std::move(text));
        }
        found = fwCapture->emplace(target, std::move(made)).first;
    }
    fwText& p = found->second;
    if (p.text != nullptr && p.text.use_count() != 1)
        p.text = std::make_shared<std::string>(*p.text);
    std::string& to = p.text != nullptr ? *p.text : p.tail;
    to += lead(p.size(), p.last());
    to += tail;
    return 0;
}

namespace {

int fwRewriteNow(const char* caller, const char* path, const std::string& text, int followLink,
                 const struct stat* modeFrom) {
    std::string target;
    if (resolveTarget(caller, path, followLink, &target) != 0)
        return -1;
    std::string dir = dirOf(target);
    clearLeftovers(dir, baseOf(target));
    std::string tmpl = dir + "/." + baseOf(target) + ".XXXXXX";
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    FdCloser fd{mkostemp(tmpName.data(), O_CLOEXEC)};
    if (fd.fd < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, "freopen", path);
        return -1;
    }
    const char* tmp = tmpName.data();
    auto fail = [&](const char* call, bool withPath) {
        if (withPath)
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, call, path);
        else
            nq_logmsg(LOG_ERR, "%s: %s() failed.", caller, call);
        unlink(tmp);
        return -1;
    };

    // The new file takes the old one's mode and owner before it replaces it.
    struct stat old;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    if (stat(target.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
        uid = old.st_uid;
        gid = old.st_gid;
    } else if (modeFrom != nullptr) {
        mode = modeFrom->st_mode & 07777;
        uid = modeFrom->st_uid;
        gid = modeFrom->st_gid;
    } else {
        mode = creationMode();
        uid = geteuid();
        gid = getegid();
    }
    if (fchmod(fd.fd, mode) != 0)
        return fail("fchmod", true);
    if ((uid != geteuid() || gid != getegid()) && fchown(fd.fd, uid, gid) != 0)
        return fail("fchown", true);

    if (pfWriteAll(fd.fd, text.data(), text.size()) != 0)
        return fail("fwrite", false);
    if (fsync(fd.fd) != 0)
        return fail("fsync", true);
    if (close(fd.fd) != 0) {
        fd.fd = -1;
        return fail("fclose", true);
    }
    fd.fd = -1;
    if (rename(tmp, target.c_str()) != 0)
        return fail("rename", true);
    // The rename itself reaches the disk with the directory.
    FdCloser dirFd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dirFd.fd >= 0)
        fsync(dirFd.fd);
    return 0;
}

// One batch: for each file, the newest text the batch's jobs queued,
// written once; a job fails when one of its files could not be written.
void fwRunBatch(const std::vector<fwJob>& jobs, std::unordered_map<uint64_t, int>* out) {
    std::map<std::string, const fwText*> newest;
    for (const fwJob& j : jobs) {
        (*out)[j.ticket] = 1;
        for (const auto& [path, text] : j.files)
            newest[path] = &text;
    }
    for (const auto& [path, p] : newest) {
        if (fwRewriteNow(p->caller.c_str(), path.c_str(), *p->text, 0,
                         p->hasMode ? &p->modeFrom : nullptr) == 0)
            continue;
        for (const fwJob& j : jobs)
            if (j.files.count(path) != 0)
                (*out)[j.ticket] = 0;
    }
}

void fwMain() {
    fwState& w = fwWriter();
    std::unique_lock<std::mutex> guard(w.lock);
    for (;;) {
        w.work.wait(guard, [&] { return !w.queue.empty(); });
        // While edits keep coming, a batch at most every gap; the first
        // after a quiet spell at once.
        const auto due = w.lastStart + std::chrono::milliseconds(w.gapMs);
        while (std::chrono::steady_clock::now() < due)
            w.work.wait_until(guard, due);
        w.lastStart = std::chrono::steady_clock::now();
        std::vector<fwJob> jobs(std::make_move_iterator(w.queue.begin()),
                                std::make_move_iterator(w.queue.end()));
        w.queue.clear();
        w.running = static_cast<int>(jobs.size());
        guard.unlock();
        std::unordered_map<uint64_t, int> done;
        fwRunBatch(jobs, &done);
        guard.lock();
        for (const fwJob& j : jobs)
            if (j.watched)
                w.results[j.ticket] = done[j.ticket];
        // What is on disk now (or stays as it was) is read from there, but
        // for the texts queued since.
        const uint64_t last = jobs.back().ticket;
        for (auto it = w.queued.begin(); it != w.queued.end();)
            it = it->second.first <= last ? w.queued.erase(it) : std::next(it);
        w.running = 0;
        w.ended.notify_all();
        const char byte = 1;
        (void)!write(w.notice[1], &byte, 1);
    }
}

}  // namespace

bool pendingFileText(const char* path, std::string* text) {
    fwText p;
    return fwPendingOf(path, 1, &p, text, nullptr);
}

int statPendingFile(const char* path, struct stat* st, int noFollow) {
    fwText p;
    size_t size = 0;
    const bool pending = fwPendingOf(path, !noFollow, &p, nullptr, &size);
    const int rc = noFollow ? lstat(path, st) : stat(path, st);
    if (!pending)
        return rc;
    if (rc != 0 || !S_ISREG(st->st_mode)) {
        *st = {};
        st->st_mode = S_IFREG | (p.hasMode ? p.modeFrom.st_mode & 07777 : creationMode());
        st->st_nlink = 1;
        st->st_uid = geteuid();
        st->st_gid = getegid();
    }
    st->st_size = static_cast<off_t>(size);
    return 0;
}

fileEditCapture::fileEditCapture()
    : files_(nullptr), outer_(fwCapture), after_(nullptr), outerAfter_(fwAfter) {
    // Only the loop's edits wait for the writer: any other thread may
    // wait on the disk itself.
    if (!fwOnLoopThread() && fwCapture == nullptr)
        return;
    files_ = new fwTexts;
    after_ = new std::vector<std::function<void()>>;
    fwCapture = static_cast<fwTexts*>(files_);
    fwAfter = static_cast<std::vector<std::function<void()>>*>(after_);
}

fileEditCapture::~fileEditCapture() {
    if (files_ == nullptr)
        return;
    if (fwCapture == files_) {
        fwCapture = static_cast<fwTexts*>(outer_);
        fwAfter = static_cast<std::vector<std::function<void()>>*>(outerAfter_);
    }
    delete static_cast<fwTexts*>(files_);
    delete static_cast<std::vector<std::function<void()>>*>(after_);
}

void afterFileWrite(std::function<void()> step) {
    if (fwAfter == nullptr) {
        step();
        return;
    }
    fwAfter->push_back(std::move(step));
}

uint64_t fileEditCapture::commit(bool watched) {
    if (files_ == nullptr)
        return 0;
    auto* files = static_cast<fwTexts*>(files_);
    auto* after = static_cast<std::vector<std::function<void()>>*>(after_);
    if (fwCapture == files) {
        fwCapture = static_cast<fwTexts*>(outer_);
        fwAfter = static_cast<std::vector<std::function<void()>>*>(outerAfter_);
    }
    if (outer_ != nullptr) {
        // An inner capture's texts and steps are the outer one's.
        for (auto& [path, text] : *files)
            (*static_cast<fwTexts*>(outer_))[path] = std::move(text);
        files->clear();
        for (auto& step : *after)
            static_cast<std::vector<std::function<void()>>*>(outerAfter_)
                ->push_back(std::move(step));
        after->clear();
        return 0;
    }
    if (files->empty()) {
        for (auto& step : *after)
            step();
        after->clear();
        return 0;
    }
    fwState& w = fwWriter();
    std::lock_guard<std::mutex> guard(w.lock);
    if (!w.started) {
        if (pipe2(w.notice, O_CLOEXEC | O_NONBLOCK) != 0)
            w.notice[0] = w.notice[1] = -1;
        w.started = true;
        std::thread(fwMain).detach();
    }
    const uint64_t ticket = w.next++;
    for (auto& [path, text] : *files) {
        auto& newest = w.queued[path];
        if (text.text == nullptr) {
            // Appends to a queued text: made there when it is still the
            // newest and no batch has taken it, else a text of their own.
            const bool inPlace = newest.second.text == text.base && !w.queue.empty() &&
                                 newest.first >= w.queue.front().ticket &&
                                 text.base->size() == text.baseLen;
            if (inPlace) {
                text.base->append(text.tail);
                text.text = text.base;
            } else {
                text.text = std::make_shared<std::string>(text.whole());
            }
            text.base.reset();
            text.tail.clear();
        }
        // A job still queued whose text of the file this one replaces is
        // in the same batch as this one, which writes the newer text: it
        // keeps that instead of a copy of its own.  Queued tickets follow
        // each other.
        if (newest.second.text != nullptr && !w.queue.empty() &&
            newest.first >= w.queue.front().ticket) {
            fwJob& older = w.queue[static_cast<size_t>(newest.first - w.queue.front().ticket)];
            auto it = older.files.find(path);
            if (older.ticket == newest.first && it != older.files.end())
                it->second.text = text.text;
        }
        newest = {ticket, text};
    }
    const bool idle = w.queue.empty();
    w.queue.push_back(fwJob{ticket, std::move(*files), watched});
    files->clear();
    // A writer waiting out the gap between batches takes this job when
    // the gap ends: only one waiting for work is woken.
    if (idle)
        w.work.notify_one();
    if (!watched)
        return 0;
    if (!after->empty())
        fwAfterSteps()[ticket] = std::move(*after);
    after->clear();
    w.results[ticket] = -1;
    w.outstanding++;
    return ticket;
}

bool fileEditCapture::empty() const {
    return files_ == nullptr || static_cast<const fwTexts*>(files_)->empty();
}

int fileWriterTake(uint64_t ticket) {
    fwState& w = fwWriter();
    std::vector<std::function<void()>> steps;
    int r = 0;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        auto it = w.results.find(ticket);
        if (it == w.results.end())
            return 0;
        r = it->second;
        if (r < 0)
            return r;
        w.results.erase(it);
        w.outstanding--;
        auto s = fwAfterSteps().find(ticket);
        if (s != fwAfterSteps().end()) {
            steps = std::move(s->second);
            fwAfterSteps().erase(s);
        }
    }
    if (r == 1)
        for (auto& step : steps)
            step();
    return r;
}

int fileWriterNoticeFd() {
    fwState& w = fwWriter();
    std::lock_guard<std::mutex> guard(w.lock);
    return w.notice[0];
}

bool fileWriterDrainNotice() {
    const int fd = fileWriterNoticeFd();
    char buf[256];
    bool any = false;
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0)
        any = true;
    return any;
}

int fileWriterOutstanding() {
    fwState& w = fwWriter();
    std::lock_guard<std::mutex> guard(w.lock);
    return w.outstanding;
}

void fileWriterFlush() {
    fwState& w = fwWriter();
    std::unique_lock<std::mutex> guard(w.lock);
    w.ended.wait(guard, [&] { return w.queue.empty() && w.running == 0; });
}

void markLoopThread_(bool clear) {
    if (clear) {
        fwLoopMarked = false;
        return;
    }
    fwLoopThread = pthread_self();
    fwLoopMarked = true;
}

bool setLoopRewriteAborts_(bool aborts) {
    return fwLoopAborts.exchange(aborts);
}

int fileWriterLoopRewrites_() {
    return fwLoopRewrites.load();
}

void setFileWriterGapMs_(int ms) {
    fwState& w = fwWriter();
    std::lock_guard<std::mutex> guard(w.lock);
    w.gapMs = ms;
}
