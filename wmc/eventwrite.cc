// Writing and switching the module's event log.  Records are appended
// whole: one write per record (or per batch of records that belong
// together), cut back to the last whole record when the write fails, and
// synced where a request's acceptance depends on them.  A switch replaces
// the live log by a compacted one, so the log's size follows the live
// requests, not the history.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "util/logger.h"
#include "util/strutil.h"
#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/testhooks.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

wmcEventLog wmcEv;

namespace {

constexpr size_t kPathMax = 255;  // the paths fill buffers of 256 bytes
constexpr int kDefaultMaxReqs = 5000;

wmcLock eventLock = WMC_LOCK_INITIALIZER;

struct LockGuard {
    LockGuard() { wmc_lock(&eventLock); }
    ~LockGuard() { wmc_unlock(&eventLock); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
};

// The effective-user switch around file work (a no-op that the module
// keeps for its callers: ownership is given with fchown).
struct UserSwitch {
    explicit UserSwitch(int on) : on_(on) {
        if (on_)
            wmc_chuserId(wmcEv.ownerUid);
    }
    ~UserSwitch() {
        if (on_)
            wmc_chuserId(wmcEv.callerUid);
    }
    int on_;
};

// SIGALRM stays blocked in this thread while a file is opened.
struct AlarmBlock {
    AlarmBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~AlarmBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    sigset_t old_;
};

void initState() {
    wmcEv.initialised = 0;
    wmcEv.version.clear();
    wmcEv.workdir.clear();
    for (std::string* p : {&wmcEv.live, &wmcEv.temp, &wmcEv.temp1, &wmcEv.history, &wmcEv.inventory,
                           &wmcEv.inventoryTmp, &wmcEv.inventoryBack})
        p->clear();
    wmcEv.stream = wmcEv.scratchRead = wmcEv.scratchWrite = nullptr;
    wmcEv.cleanCount = 0;
    wmcEv.lastSwitchTime = 0;
    wmcEv.maxFiles = 10;
    wmcEv.minInterval = 600;
    wmcEv.maxReqs = kDefaultMaxReqs;
    wmcEv.switchDisabled = 0;
    wmcEv.callerUid = -1;
    wmcEv.ownerUid = -1;
    wmcEv.cleanText.clear();
    wmcEv.goodEnd = 0;
    wmcEv.batching = 0;
    wmcEv.batchFailed = 0;
    wmcEv.batch.clear();
}

struct StateInit {
    StateInit() { initState(); }
} stateInit;

const char* header() {
    static const std::string h = "#80" + std::string(WMC_EV_HEADER - 4, ' ') + "\n";
    return h.c_str();
}

// Opens path with the module's rules: never through a symbolic link, only a
// regular file, mode 0644, and the owner given to a file this call made.
int openOwned(const char* path, int flags) {
    int fd = -1;
    bool created = false;
    if (flags & O_CREAT) {
        fd = open(path, flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = open(path, (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
    } else {
        fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (created && wmcEv.ownerUid >= 0 && static_cast<uid_t>(wmcEv.ownerUid) != geteuid() &&
        fchown(fd, static_cast<uid_t>(wmcEv.ownerUid), static_cast<gid_t>(-1)) != 0)
        wmc_log(LOG_WARNING, "%s: fchown(%s, %d): %s", "_wmc_open_event_file", path, wmcEv.ownerUid,
                strerror(errno));
    if ((flags & O_ACCMODE) != O_RDONLY)
        fchmod(fd, 0644);
    return fd;
}

// The size of the file without the bytes after its last line feed; -1 when
// it cannot be read.
int64_t wholeRecordsEnd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    int64_t end = st.st_size;
    char buf[4096];
    while (end > 0) {
        int64_t from = std::max<int64_t>(0, end - static_cast<int64_t>(sizeof buf));
        auto want = static_cast<size_t>(end - from);
        ssize_t got = pread(fd, buf, want, static_cast<off_t>(from));
        if (got != static_cast<ssize_t>(want))
            return -1;
        for (size_t i = want; i > 0; i--)
            if (buf[i - 1] == '\n')
                return from + static_cast<int64_t>(i);
        end = from;
    }
    return 0;
}

// Cuts an unterminated tail (a record torn by a crash or a failed write)
// off the file before anything is appended to it, so that the next record
// starts on a line of its own.  0, or -1 when the file cannot be repaired.
int cutTornTail(int fd, const char* path, const char* fn) {
    struct stat st;
    int64_t end = wholeRecordsEnd(fd);
    if (end < 0 || fstat(fd, &st) != 0)
        return -1;
    if (end == st.st_size)
        return 0;
    if (ftruncate(fd, static_cast<off_t>(end)) != 0)
        return -1;
    wmc_log(LOG_WARNING, "%s: dropped %" PRId64 " bytes of an unterminated record at the end of %s",
            fn, static_cast<int64_t>(st.st_size) - end, path);
    return 0;
}

bool syncDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Room kept free at the end of the live log for the records of a library
// call (the action-started record written before it and the one after it,
// at most a few kB each even with every text at its limit): an ordinary record is
// written only when this room stays free after it, and no library action
// is started unless it is there.
constexpr int64_t kReserve = 16384;

bool fullDisk(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// Makes sure that len bytes from the end of the whole records are
// allocated on the disk (beyond the file's size, which stays), so that a
// write into them cannot fail for want of space.  0, or -1 with errno.
int ensureRoom(int fd, int64_t len) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(wmcEv.goodEnd),
                  static_cast<off_t>(len)) == 0)
        return 0;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        // A file system that cannot allocate ahead keeps no reserve: the
        // records are still written whole and synced, only a full disk
        // may then refuse the record that follows a library call.
        static bool told = false;
        if (!told)
            wmc_log(LOG_WARNING, "%s: %s cannot keep space in reserve (%s)", "wmc_event",
                    wmcEv.workdir.c_str(), strerror(errno));
        told = true;
        return 0;
    }
    return -1;
}

// Appends text (lines whole records) to the event stream's file as one
// unit, in one write, and (sync) syncs it before it returns; on a failure the
// file is cut back to its last whole unit.  An ordinary unit must leave
// the reserve free behind it; a unit that follows a library call
// (useReserve) may take the reserve.  The event lock is held.
int appendWhole(const std::string& text, size_t lines, bool useReserve, bool sync, const char* fn) {
    if (wmcEv.stream == nullptr)
        return -1;
    int fd = fileno(wmcEv.stream);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    // Whatever a failed write left behind goes before the next record.
    if (st.st_size != wmcEv.goodEnd && ftruncate(fd, static_cast<off_t>(wmcEv.goodEnd)) != 0) {
        wmc_log(LOG_ERR, "%s: %s(%s) failed, %s.", fn, "ftruncate", wmcEv.live.c_str(),
                strerror(errno));
        return -1;
    }
    const std::string unit = wmc_event_unit_mark(lines) + text;
    const auto size = static_cast<int64_t>(unit.size());
    int err = 0;
    if (ensureRoom(fd, size + kReserve) != 0) {
        err = errno;
        if (useReserve && ensureRoom(fd, size) == 0)
            err = 0;
    }
    if (err == 0 && !writeAll(fd, unit.data(), unit.size()))
        err = errno;
    else if (err == 0 && sync && fdatasync(fd) != 0)
        err = errno;
    if (err == 0) {
        wmcEv.goodEnd += size;
        return 0;
    }
    if (fullDisk(err))
        wmc_log(LOG_ERR, "%s: Out of disk space writing VR_WORKDIR (%s)", fn,
                wmcEv.workdir.c_str());
    wmc_log(LOG_ERR, "%s: %s(%s) failed, %s.", fn, "write/fdatasync", wmcEv.live.c_str(),
            strerror(err));
    if (fstat(fd, &st) == 0 && st.st_size != wmcEv.goodEnd &&
        ftruncate(fd, static_cast<off_t>(wmcEv.goodEnd)) != 0)
        wmc_log(LOG_ERR, "%s: %s(%s) failed, %s.", fn, "ftruncate", wmcEv.live.c_str(),
                strerror(errno));
    errno = err;
    return -1;
}

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Copies text into a field of limit characters; an identifier that does not
// fit is refused (a cut one would replay as another), other text is cut.
bool fill(char* field, size_t limit, const char* text, const char* fn, const char* what,
          bool refuseLong) {
    const char* t = text != nullptr ? text : "";
    size_t len = strlen(t);
    if (len > limit) {
        if (refuseLong) {
            wmc_log(LOG_ERR, "%s: %s <%.64s...> is longer than %zu characters", fn, what, t, limit);
            return false;
        }
        len = limit;
    }
    memcpy(field, t, len);
    field[len] = '\0';
    return true;
}

struct RecFree {
    void operator()(eventRec* r) const {
        wmc_free_event_body(r);
        free(r);
    }
};
using RecPtr = std::unique_ptr<eventRec, RecFree>;

RecPtr newRec(int type, const char* fn) {
    RecPtr r(static_cast<eventRec*>(calloc(1, sizeof(eventRec))));
    if (!r)
        wmc_log(LOG_ERR, "%s: No memory", fn);
    else
        r->type = type;
    return r;
}

int put(eventRec* rec, const char* fn, int64_t time = 0) {
    if (_wmc_puteventrec_ex(rec, fn, time) != 0) {
        wmc_log(LOG_ERR, "%s: Failed to call _wmc_puteventrec_ex()", fn);
        return -1;
    }
    return 0;
}

bool streamOpen() {
    LockGuard g;
    return wmcEv.stream != nullptr;
}

// A fresh record of the type for the open event stream; null, with the
// reason logged, when the stream is not open or memory runs out.
RecPtr openRec(int type, const char* fn,
               const char* closedText = "should call wmc_event_init() first") {
    if (!streamOpen()) {
        wmc_log(LOG_ERR, "%s: %s", fn, closedText);
        return nullptr;
    }
    return newRec(type, fn);
}

void closeScratch() {
    _wmc_event_close_file(wmcEv.scratchRead, wmcEv.temp.c_str(), 1);
    _wmc_event_close_file(wmcEv.scratchWrite, wmcEv.temp1.c_str(), 1);
    wmcEv.scratchRead = wmcEv.scratchWrite = nullptr;
}

}  // namespace

// ---- Set-up and settings ---------------------------------------------------------------

int wmc_event_init(const char* version, const char* workdir, const char* fileName) {
    const char* fn = __func__;
    if (wmc_empty(version)) {
        wmc_log(LOG_ERR, "%s: Invalid version is specified", fn);
        return -1;
    }
    if (wmc_empty(workdir)) {
        wmc_log(LOG_ERR, "%s: Invalid path is specified", fn);
        return -1;
    }
    const char* name = wmc_empty(fileName) ? wmc_event_file_name() : fileName;
    std::string base = std::string(workdir) + "/" + name;
    std::string inv = std::string(workdir) + "/vr.inventory";
    if (base.size() + strlen(".temp.1") > kPathMax || inv.size() + strlen(".back") > kPathMax) {
        wmc_log(LOG_ERR, "%s: Invalid path is specified", fn);
        return -1;
    }
    LockGuard g;
    if (wmcEv.initialised)
        wmc_event_fini(1);
    wmcEv.version.assign(version, strnlen(version, sizeof(eventRec::version) - 1));
    wmcEv.workdir = workdir;
    wmcEv.live = base;
    wmcEv.temp = base + ".temp";
    wmcEv.temp1 = base + ".temp.1";
    wmcEv.history = base + ".0";
    wmcEv.inventory = inv;
    wmcEv.inventoryTmp = inv + ".tmp";
    wmcEv.inventoryBack = inv + ".back";
    wmcEv.initialised = 1;
    return 0;
}

void wmc_event_set_uids(int callerUid, int ownerUid) {
    wmcEv.callerUid = callerUid;
    wmcEv.ownerUid = ownerUid;
}

void wmc_event_switch_setting(int maxFiles, int minInterval, int maxReqs) {
    const char* fn = __func__;
    if (maxFiles < 1)
        wmc_log(LOG_WARNING,
                "%s: Invalid parameter is specified, maxFiles<%d>, now will using the default "
                "value",
                fn, maxFiles);
    else
        wmcEv.maxFiles = maxFiles;
    if (minInterval < 1)
        wmc_log(LOG_WARNING, "%s: Invalid parameter is specified, minInterval<%d>", fn,
                minInterval);
    else
        wmcEv.minInterval = minInterval;
    wmcEv.lastSwitchTime = pfTime();
    if (maxReqs < 1)
        wmc_log(LOG_WARNING, "%s: Invalid parameter is specified, maxReqs<%d>", fn, maxReqs);
    else
        wmcEv.maxReqs = maxReqs;
}

int wmc_event_switch_setting_from_params(wmc_gparams* params) {
    if (params->event_files_max_num < 1)
        params->event_files_max_num = 10;
    if (params->min_switch_event_interval < 0)
        params->min_switch_event_interval = 1800;
    wmcEv.maxFiles = params->event_files_max_num;
    wmcEv.minInterval = params->min_switch_event_interval;
    if (params->max_finished_requests >= 1)
        wmcEv.maxReqs = params->max_finished_requests;
    return 0;
}

const char* wmc_event_file_name() {
    return "vr.events";
}

int wmc_event_fini(int switchUser) {
    LockGuard g;
    if (wmcEv.stream != nullptr) {
        _wmc_event_close_file(wmcEv.stream, wmcEv.live.c_str(), switchUser);
        wmcEv.stream = nullptr;
    }
    closeScratch();
    wmcEv.initialised = 0;
    wmcEv.version.clear();
    wmcEv.workdir.clear();
    for (std::string* p : {&wmcEv.live, &wmcEv.temp, &wmcEv.temp1, &wmcEv.history, &wmcEv.inventory,
                           &wmcEv.inventoryTmp, &wmcEv.inventoryBack})
        p->clear();
    wmcEv.maxReqs = kDefaultMaxReqs;
    return 0;
}

int wmc_event_disable_switch_events() {
    wmcEv.switchDisabled = 1;
    return 0;
}

// ---- Opening and closing ----------------------------------------------------------------

FILE* _wmc_open_event_file(const char* path, int mode, int switchUser) {
    const char* fn = __func__;
    if (wmc_empty(path)) {
        wmc_log(LOG_ERR, "%s: Invalid input argument", fn);
        return nullptr;
    }
    int flags;
    const char* fmode;
    switch (mode) {
        case WMC_EV_READ:
            flags = O_RDONLY;
            fmode = "r";
            break;
        case WMC_EV_APPEND:
            flags = O_RDWR | O_APPEND | O_CREAT;
            fmode = "a+";
            break;
        case WMC_EV_REWRITE:
            flags = O_RDWR | O_CREAT | O_TRUNC;
            fmode = "w+";
            break;
        default:
            return nullptr;
    }
    LockGuard g;
    UserSwitch user(switchUser);
    FILE* f = nullptr;
    int err = 0;
    {
        AlarmBlock block;
        int fd = openOwned(path, flags);
        if (fd >= 0) {
            f = fdopen(fd, fmode);
            if (f == nullptr) {
                err = errno;
                close(fd);
            } else if (mode == WMC_EV_READ) {
                setvbuf(f, nullptr, _IOFBF, 512);
            }
        } else {
            err = errno;
        }
    }
    if (f == nullptr) {
        if (err == ENOSPC)
            wmc_log(LOG_ERR, "%s: Out of disk space writing VR_WORKDIR (%s)", fn,
                    wmcEv.workdir.c_str());
        wmc_log(LOG_WARNING, "%s: %s, %s", fn, path, strerror(err));
        return nullptr;
    }
    if (mode == WMC_EV_APPEND && cutTornTail(fileno(f), path, fn) != 0) {
        err = errno;
        wmc_log(LOG_WARNING, "%s: %s, %s", fn, path, strerror(err));
        fclose(f);
        return nullptr;
    }
    if (mode != WMC_EV_READ) {
        if (fseek(f, 0, SEEK_END) == 0 && ftell(f) == 0) {
            if (fputs(header(), f) < 0 || fflush(f) != 0) {
                err = errno;
                if (err == ENOSPC)
                    wmc_log(LOG_ERR, "%s: Out of disk space writing VR_WORKDIR (%s)", fn,
                            wmcEv.workdir.c_str());
                wmc_log(LOG_WARNING, "%s: %s, %s", fn, path, strerror(err));
                fclose(f);
                return nullptr;
            }
        }
    }
    return f;
}

int wmc_event_open_read(int switchUser) {
    if (!wmcEv.initialised)
        return -1;
    LockGuard g;
    if (wmcEv.stream != nullptr) {
        wmc_log(LOG_ERR, "%s: Must to call wmc_event_init() before", __func__);
        return -1;
    }
    wmcEv.stream = _wmc_open_event_file(wmcEv.live.c_str(), WMC_EV_READ, switchUser);
    return wmcEv.stream != nullptr ? 0 : -1;
}

int wmc_event_open_append(int switchUser) {
    if (!wmcEv.initialised)
        return -1;
    LockGuard g;
    if (wmcEv.stream != nullptr) {
        wmc_log(LOG_ERR, "%s: Must to call wmc_event_init() before", __func__);
        return -1;
    }
    wmcEv.stream = _wmc_open_event_file(wmcEv.live.c_str(), WMC_EV_APPEND, switchUser);
    if (wmcEv.stream == nullptr)
        return -1;
    const int fd = fileno(wmcEv.stream);
    // The records of a call that a crash interrupted go before anything
    // follows them; the log as it now stands (a new header, a cut tail)
    // is on the disk before any record is appended to it.
    int64_t cut = wmc_event_cut_incomplete_unit(fd);
    if (cut > 0)
        wmc_log(LOG_WARNING, "%s: dropped %" PRId64 " bytes of an incomplete unit at the end of %s",
                __func__, cut, wmcEv.live.c_str());
    struct stat st;
    if (cut < 0 || fstat(fd, &st) != 0 || fdatasync(fd) != 0 || !syncDirectory(wmcEv.workdir)) {
        wmc_log(LOG_ERR, "%s: %s, %s", __func__, wmcEv.live.c_str(), strerror(errno));
        fclose(wmcEv.stream);
        wmcEv.stream = nullptr;
        return -1;
    }
    wmcEv.goodEnd = st.st_size;
    if (ensureRoom(fd, kReserve) != 0)
        wmc_log(LOG_WARNING, "%s: no room in reserve after %s (%s): new requests are refused",
                __func__, wmcEv.live.c_str(), strerror(errno));
    return 0;
}

int wmc_event_keep_reserve(const char* caller) {
    const char* fn = caller != nullptr ? caller : __func__;
    LockGuard g;
    if (wmcEv.stream == nullptr)
        return -1;
    if (ensureRoom(fileno(wmcEv.stream), kReserve) == 0)
        return 0;
    int err = errno;
    if (fullDisk(err))
        wmc_log(LOG_ERR, "%s: Out of disk space writing VR_WORKDIR (%s)", fn,
                wmcEv.workdir.c_str());
    wmc_log(LOG_ERR, "%s: no room in reserve in %s (%s): no library action is started", fn,
            wmcEv.live.c_str(), strerror(err));
    errno = err;
    return -1;
}

int _wmc_event_close_file(FILE* stream, const char* path, int switchUser) {
    if (stream == nullptr)
        return 0;
    LockGuard g;
    UserSwitch user(switchUser);
    if (fclose(stream) != 0) {
        wmc_log(LOG_ERR, "%s: Failed to close file (%s)", __func__, path != nullptr ? path : "");
        return -1;
    }
    return 0;
}

int wmc_event_close_file(int switchUser) {
    LockGuard g;
    FILE* f = wmcEv.stream;
    wmcEv.stream = nullptr;
    if (f == nullptr)
        return 0;
    if (_wmc_event_close_file(f, wmcEv.live.c_str(), switchUser) != 0) {
        wmc_log(LOG_ERR, "%s: Failed to close file (%s)", __func__, wmcEv.live.c_str());
        return -1;
    }
    return 0;
}

int wmc_event_file_eof(FILE* stream) {
    if (stream == nullptr)
        return 1;
    int c = getc(stream);
    if (c == EOF)
        return 1;
    ungetc(c, stream);
    return 0;
}

int wmc_event_eof() {
    LockGuard g;
    return wmc_event_file_eof(wmcEv.stream);
}

int wmc_getCurVrEventLogPos(int64_t* size) {
    const char* fn = __func__;
    if (!wmcEv.initialised || size == nullptr)
        return -1;
    LockGuard g;
    if (wmc_event_close_file(1) != 0) {
        wmc_log(LOG_ERR, "%s: %s(%s) failed.", fn, "wmc_event_close_file", wmcEv.live.c_str());
        return -1;
    }
    int rc = 0;
    struct stat st;
    if (stat(wmcEv.live.c_str(), &st) != 0) {
        wmc_log(LOG_ERR, "%s: %s(%s) failed, %s.", fn, "stat", wmcEv.live.c_str(), strerror(errno));
        rc = -1;
    } else {
        *size = st.st_size;
    }
    if (wmc_event_open_append(1) != 0) {
        wmc_log(LOG_ERR, "%s: %s(%s) failed.", fn, "wmc_event_open_append", wmcEv.live.c_str());
        return -1;
    }
    return rc;
}

// ---- Writing --------------------------------------------------------------------------------

int _wmc_puteventrec_ex(eventRec* rec, const char* caller, int64_t time) {
    const char* fn = caller != nullptr ? caller : __func__;
    if (rec == nullptr)
        return -1;
    LockGuard g;
    if (wmcEv.stream == nullptr) {
        wmcEv.batchFailed = 1;
        return -1;
    }
    memset(rec->version, 0, sizeof rec->version);
    memcpy(rec->version, wmcEv.version.c_str(),
           std::min(wmcEv.version.size(), sizeof rec->version - 1));
    rec->time = time != 0 ? time : static_cast<int64_t>(pfTime());
    std::string line;
    if (_wmc_format_eventrec(rec, &line) != 0) {
        wmcEv.batchFailed = 1;
        wmc_log(LOG_ERR, "%s: Failed to call _wmc_puteventrec()", fn);
        return -1;
    }
    if (wmcEv.batching) {
        wmcEv.batch += line;
        return 0;
    }
    // A cleaned request's removal acknowledges nothing: lost, it is only
    // done again after a restart, so it rides on the next sync.
    const bool afterCall = rec->type == EVENT_ACTION_TRIGGER || rec->type == EVENT_ACTION_RETRY;
    if (appendWhole(line, 1, afterCall, rec->type != EVENT_PROVREQ_CLEAN, fn) != 0) {
        wmc_log(LOG_ERR, "%s: Failed to call _wmc_puteventrec()", fn);
        return -1;
    }
    return 0;
}

void wmc_event_batch_begin() {
    wmc_lock(&eventLock);
    wmcEv.batching = 1;
    wmcEv.batchFailed = 0;
    wmcEv.batch.clear();
}

int wmc_event_batch_commit(int, const char* caller) {
    const char* fn = caller != nullptr ? caller : __func__;
    int rc = -1;
    if (wmcEv.batching && !wmcEv.batchFailed && wmcEv.stream != nullptr)
        rc = appendWhole(wmcEv.batch, lineCount(wmcEv.batch), false, true, fn);
    wmcEv.batching = 0;
    wmcEv.batchFailed = 0;
    wmcEv.batch.clear();
    wmc_unlock(&eventLock);
    return rc;
}

void wmc_event_batch_abort() {
    wmcEv.batching = 0;
    wmcEv.batchFailed = 0;
    wmcEv.batch.clear();
    wmc_unlock(&eventLock);
}

int wmc_puteventrec_zu_inventory_file(FILE* stream, eventRec* rec) {
    if (stream == nullptr || rec == nullptr)
        return -1;
    memset(rec->version, 0, sizeof rec->version);
    memcpy(rec->version, wmcEv.version.c_str(),
           std::min(wmcEv.version.size(), sizeof rec->version - 1));
    rec->time = pfTime();
    if (_wmc_puteventrec(stream, rec) != 0) {
        wmc_log(LOG_ERR, "%s: failed _wmc_puteventrec()", __func__);
        return -1;
    }
    return 0;
}

const char* wmc_event_clean_text(const char* text) {
    wmcEv.cleanText = text != nullptr ? text : "";
    for (char& c : wmcEv.cleanText)
        if (c == '\n' || c == '\r' || c == '"' || c == '\'')
            c = ' ';
    return wmcEv.cleanText.c_str();
}

int wmc_log_provreq_new(const char* reqID, const provRequest* req) {
    const char* fn = __func__;
    if (!wmcEv.initialised)
        return -1;
    if (wmc_empty(reqID)) {
        wmc_log(LOG_ERR, "%s: Invalid input argument <reqID>", fn);
        return -1;
    }
    if (req == nullptr) {
        wmc_log(LOG_ERR, "%s: Invalid input argument <provReq>", fn);
        return -1;
    }
    RecPtr r = openRec(EVENT_PROVREQ_NEW, fn);
    if (!r)
        return -1;
    provNewLog& b = r->body.provNew;
    if (!fill(b.reqID, EV_REQID, reqID, fn, "reqID", true) ||
        !fill(b.workinfo, EV_WORKINFO, req->workinfo, fn, "workinfo", true))
        return -1;
    fill(b.who, EV_WHO, req->who, fn, "who", false);
    b.nSubRequests = req->subreqs != nullptr ? req->subreqs->count : 0;
    return put(r.get(), fn);
}

int wmc_log_provreq_fini(const char* reqID, int state, const char* message) {
    const char* fn = __func__;
    if (!wmcEv.initialised)
        return -1;
    if (wmc_empty(reqID)) {
        wmc_log(LOG_ERR, "%s: Null provision request ID", fn);
        return -1;
    }
    RecPtr r = openRec(EVENT_PROVREQ_FINI, fn);
    if (!r)
        return -1;
    provFiniLog& b = r->body.provFini;
    if (!fill(b.reqID, EV_REQID, reqID, fn, "reqID", true))
        return -1;
    b.failed = state != PROV_REQ_DONE ? 1 : 0;
    if (b.failed)
        fill(b.errMessage, EV_MESSAGE, wmc_event_clean_text(message), fn, "message", false);
    return put(r.get(), fn);
}

int wmc_log_provreq_del(const char* reqID, int delFlags) {
    const char* fn = __func__;
    if (!wmcEv.initialised)
        return -1;
    if (wmc_empty(reqID)) {
        wmc_log(LOG_ERR, "%s: Invalid input argument <reqID>", fn);
        return -1;
    }
    RecPtr r = openRec(EVENT_PROVREQ_DEL, fn);
    if (!r || !fill(r->body.provDel.reqID, EV_REQID, reqID, fn, "reqID", true))
        return -1;
    r->body.provDel.delFlags = delFlags;
    return put(r.get(), fn);
}

int wmc_log_provreq_clean(const char* reqID) {
    const char* fn = __func__;
    if (!wmcEv.initialised)
        return -1;
    if (wmc_empty(reqID)) {
        wmc_log(LOG_ERR, "%s: Invalid input argument reqID<%s>", fn,
                reqID != nullptr ? reqID : "null");
        return -1;
    }
    RecPtr r = openRec(EVENT_PROVREQ_CLEAN, fn, "Event file is closed or hasn't been opened yet");
    if (!r || !fill(r->body.provClean.reqID, EV_REQID, reqID, fn, "reqID", true))
        return -1;
    return put(r.get(), fn);
}

int wmc_log_set_workinfo(const char* machine, const char* workinfo) {
    const char* fn = __func__;
    if (!wmcEv.initialised)
        return -1;
    if (wmc_empty(machine)) {
        wmc_log(LOG_ERR, "%s: Invalid input argument machine <%s>", fn,
                machine != nullptr ? machine : "null");
        return -1;
    }
    RecPtr r = openRec(EVENT_PROVREQ_SETWORKINFO, fn);
    if (!r || !fill(r->body.setWorkInfo.machine, EV_NAME, machine, fn, "machine", true) ||
        !fill(r->body.setWorkInfo.workinfo, EV_WORKINFO, workinfo, fn, "workinfo", true))
        return -1;
    return put(r.get(), fn);
}

int wmc_log_step_insert(const char* reqID, int subreqID, int stepID) {
    const char* fn = __func__;
    if (!wmcEv.initialised)
        return -1;
    if (wmc_empty(reqID) || subreqID < 0 || stepID < 0) {
        wmc_log(LOG_ERR, "%s: Invalid input argument reqID <%s>, subreqID <%d>, stepID <%d>", fn,
                reqID != nullptr ? reqID : "null", subreqID, stepID);
        return -1;
    }
    RecPtr r = openRec(EVENT_SET_INSERT, fn);
    if (!r || !fill(r->body.insertStep.reqID, EV_REQID, reqID, fn, "reqID", true))
        return -1;
    r->body.insertStep.subreqID = subreqID;
    r->body.insertStep.stepID = stepID;
    return put(r.get(), fn);
}

namespace {

// The argument checks shared by the three action writers.
bool actionArgsOk(const char* fn, const char* reqID, int subreqID, int stepID, int actionID) {
    if (wmc_empty(reqID)) {
        wmc_log(LOG_ERR, "%s: Invalid input argument reqID<%s>", fn,
                reqID != nullptr ? reqID : "null");
        return false;
    }
    if (subreqID < 0 || stepID < 0 || actionID < 0) {
        wmc_log(LOG_ERR, "%s: Invalid input argument subreqID <%d>, stepID <%d>, actionID <%d>", fn,
                subreqID, stepID, actionID);
        return false;
    }
    return true;
}

}  // namespace

int wmc_log_action_new(const char* reqID, int subreqID, int stepID, int actionID,
                       const provAction* action) {
    const char* fn = __func__;
    if (!wmcEv.initialised || !actionArgsOk(fn, reqID, subreqID, stepID, actionID))
        return -1;
    if (action == nullptr) {
        wmc_log(LOG_ERR, "%s: Invalid input argument <action>", fn);
        return -1;
    }
    RecPtr r = openRec(EVENT_ACTION_NEW, fn);
    if (!r)
        return -1;
    newActionLog& b = r->body.newAction;
    if (!fill(b.reqID, EV_REQID, reqID, fn, "reqID", true) ||
        !fill(b.machid, EV_NAME, action->machid, fn, "machid", true) ||
        !fill(b.templ, EV_TEMPLATE, action->templ, fn, "template", true) ||
        !fill(b.host, EV_NAME, action->host, fn, "host", true) ||
        !fill(b.sourcehv, EV_NAME, action->sourcehv, fn, "sourcehv", true) ||
        !fill(b.chkpntfilename, EV_NAME, action->chkpntfilename, fn, "chkpntfilename", true))
        return -1;
    b.subreqID = subreqID;
    b.stepID = stepID;
    b.actionID = actionID;
    b.opcode = action->opcode;
    b.mtype = action->mtype;
    b.vcpus = action->vcpus;
    b.memory = action->memory;
    return put(r.get(), fn);
}

int wmc_log_action_trigger(const char* reqID, int subreqID, int stepID, int actionID,
                           const char* prvActionId, const char* machineId, int64_t time) {
    const char* fn = __func__;
    if (!wmcEv.initialised || !actionArgsOk(fn, reqID, subreqID, stepID, actionID))
        return -1;
    RecPtr r = openRec(EVENT_ACTION_TRIGGER, fn);
    if (!r)
        return -1;
    trigActionLog& b = r->body.trigAction;
    if (!fill(b.reqID, EV_REQID, reqID, fn, "reqID", true) ||
        !fill(b.prvActionId, EV_NAME, prvActionId, fn, "prvActionId", true) ||
        !fill(b.machineId, EV_NAME, machineId, fn, "machineId", true))
        return -1;
    b.subreqID = subreqID;
    b.stepID = stepID;
    b.actionID = actionID;
    return put(r.get(), fn, time);
}

int wmc_log_action_retry(const char* reqID, int subreqID, int stepID, int actionID) {
    const char* fn = __func__;
    if (!wmcEv.initialised || !actionArgsOk(fn, reqID, subreqID, stepID, actionID))
        return -1;
    RecPtr r = openRec(EVENT_ACTION_RETRY, fn);
    if (!r || !fill(r->body.retryAction.reqID, EV_REQID, reqID, fn, "reqID", true))
        return -1;
    r->body.retryAction.subreqID = subreqID;
    r->body.retryAction.stepID = stepID;
    r->body.retryAction.actionID = actionID;
    return put(r.get(), fn);
}

int wmc_log_action_fini(const char* reqID, int subreqID, int stepID, int actionID, int state) {
    const char* fn = __func__;
    if (!wmcEv.initialised || !actionArgsOk(fn, reqID, subreqID, stepID, actionID))
        return -1;
    RecPtr r = openRec(EVENT_ACTION_FINI, fn);
    if (!r || !fill(r->body.finiAction.reqID, EV_REQID, reqID, fn, "reqID", true))
        return -1;
    r->body.finiAction.subreqID = subreqID;
    r->body.finiAction.stepID = stepID;
    r->body.finiAction.actionID = actionID;
    r->body.finiAction.failed = state != PROV_REQ_DONE ? 1 : 0;
    return put(r.get(), fn);
}

int wmc_log_switchLog(const char* nextReqId) {
    const char* fn = __func__;
    if (!wmcEv.initialised || !streamOpen())
        return -1;
    RecPtr r(static_cast<eventRec*>(calloc(1, sizeof(eventRec))));
    if (!r) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    r->type = EVENT_SWITCH_LOG;
    if (!fill(r->body.switchL.nextReqId, EV_REQID, wmc_empty(nextReqId) ? "0" : nextReqId, fn,
              "nextReqId", true))
        return -1;
    if (_wmc_puteventrec_ex(r.get(), fn) != 0) {
        wmc_log(LOG_ERR, "%s: failed _wmc_puteventrec_ex()", fn);
        return -1;
    }
    return 0;
}

int wmc_log_hostControlLog(int opCode, const char* hostName) {
    const char* fn = __func__;
    if (hostName == nullptr || !wmcEv.initialised || !streamOpen())
        return -1;
    RecPtr r(static_cast<eventRec*>(calloc(1, sizeof(eventRec))));
    if (!r) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    r->type = EVENT_HOSTCTRL;
    if (!fill(r->body.hostControl.hostName, EV_NAME, hostName, fn, "hostName", true))
        return -1;
    r->body.hostControl.opCode = opCode;
    if (_wmc_puteventrec_ex(r.get(), fn) != 0) {
        wmc_log(LOG_ERR, "%s: failed _wmc_puteventrec_ex()", fn);
        return -1;
    }
    return 0;
}

int wmc_log_host_ineligible(const char* hostName) {
    return wmc_log_hostControlLog(1, hostName);
}

int wmc_log_host_eligible(const char* hostName) {
    return wmc_log_hostControlLog(2, hostName);
}

// ---- Switching ---------------------------------------------------------------------------------

void wmc_event_count_clean() {
    wmcEv.cleanCount++;
}

void wmc_event_reset_count(int switchFailed) {
    wmcEv.cleanCount = switchFailed ? wmcEv.maxReqs / 2 : 0;
}

int wmc_event_is_need_switch() {
    if (!wmcEv.initialised || wmcEv.switchDisabled)
        return 0;
    if (static_cast<int64_t>(pfTime()) - wmcEv.lastSwitchTime < wmcEv.minInterval)
        return 0;
    if (wmcEv.cleanCount <= 0 || wmcEv.cleanCount < wmcEv.maxReqs)
        return 0;
    wmc_log(LOG_DEBUG, "%s: time to switch event ...", __func__);
    return 1;
}

int wmc_event_is_switching() {
    return 0;
}

void wmc_event_remove_switch_files() {
    for (const std::string* p : {&wmcEv.history, &wmcEv.temp, &wmcEv.temp1})
        if (!p->empty())
            unlink(p->c_str());
}

namespace {

// A request number as replay accepts it: above 0 and below INT64_MAX.
int64_t counterValue(const char* text) {
    if (wmc_empty(text) || !isInt64String_(text))
        return 0;
    long long v = atoi64Checked_(text);
    return v > 0 && v < INT64_MAX ? v : 0;
}

// Reads every record of the live log that replay would apply, in order,
// and gives each to fn: the records of a unit only when it is whole.
template <typename Fn>
bool forEachLiveRecord(FILE* in, int64_t upto, Fn fn) {
    rewind(in);
    clearerr(in);
    int lines = 0;
    bool ok = true;
    wmcUnitGate gate("wmc_event_switch", [&](const eventRec* r) { ok = ok && fn(r); });
    wmc_event_take_unit_mark();
    const size_t maxLine = wmc_event_max_line();
    for (;;) {
        eventRec* rec = _wmc_get_event_record_ex(in, &lines, maxLine);
        int mark = wmc_event_take_unit_mark();
        // Units end where upto is: what lies beyond was appended after.
        if (upto >= 0 && ftello(in) > upto) {
            gate.finish(-1);
            return ok;
        }
        if (rec != nullptr) {
            gate.feed(mark, rec);
            continue;
        }
        if (ferror(in))
            return false;
        if (wmc_event_file_eof(in)) {
            gate.finish(mark);
            return ok;
        }
        gate.feed(mark, nullptr);
    }
}

}  // namespace

namespace {

// The event lock, held from construction when asked, released early with
// release().
struct HeldLock {
    explicit HeldLock(bool take) : held_(take) {
        if (held_)
            wmc_lock(&eventLock);
    }
    ~HeldLock() { release(); }
    void take() {
        if (!held_)
            wmc_lock(&eventLock);
        held_ = true;
    }
    void release() {
        if (held_)
            wmc_unlock(&eventLock);
        held_ = false;
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held_;
};

// Copies the bytes [from, to) of the file in to the end of out.
bool copyRange(int in, int out, int64_t from, int64_t to) {
    std::vector<char> buf(65536);
    while (from < to) {
        auto want = static_cast<size_t>(std::min<int64_t>(to - from, 65536));
        ssize_t got = pread(in, buf.data(), want, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        if (!writeAll(out, buf.data(), static_cast<size_t>(got)))
            return false;
        from += got;
    }
    return true;
}

// The switch.  With the stream closed (live false) it runs under the event
// lock from start to end.  With the stream open (live true) the records
// already in the log when it starts are read and compacted without any
// lock, while others go on appending; then, under the event lock, what was
// appended meanwhile (whole units) is copied behind them as it is, the new
// log takes the live name and the stream is opened on it.
int compactLog(bool live) {
    const char* fn = "wmc_event_switch";
    if (!wmcEv.initialised)
        return -1;
    HeldLock lock(true);
    if ((wmcEv.stream != nullptr) != live) {
        // Closed: appends after the rename would go to the old file.
        wmc_log(LOG_ERR, "%s: Must to call wmc_event_init() before", fn);
        return -1;
    }
    const int64_t now = pfTime();
    wmcEv.lastSwitchTime = now;
    // The scratch streams of an earlier switch go before their files do.
    closeScratch();
    wmc_event_remove_switch_files();
    UserSwitch user(1);
    std::unique_ptr<FILE, int (*)(FILE*)> in(
        _wmc_open_event_file(wmcEv.live.c_str(), WMC_EV_READ, 0), fclose);
    if (!in) {
        wmc_log(LOG_ERR, "%s: Failed to open the file <%s>", fn, wmcEv.live.c_str());
        return -1;
    }
    // Live: the records up to here are compacted; the units after it are
    // copied as they are at the end.
    const int64_t upto = live ? wmcEv.goodEnd : -1;
    if (live)
        lock.release();

    // First pass: where each request's history ends, and the highest
    // request number the log has handed out.
    std::unordered_map<std::string, int64_t> cleanedAt;
    int64_t counter = 0;
    int64_t index = 0;
    bool read = forEachLiveRecord(in.get(), upto, [&](const eventRec* r) {
        index++;
        if (r->type == EVENT_PROVREQ_CLEAN)
            cleanedAt[r->body.provClean.reqID] = index;
        else if (r->type == EVENT_PROVREQ_NEW)
            counter = std::max(counter, counterValue(r->body.provNew.reqID));
        else if (r->type == EVENT_SWITCH_LOG)
            counter = std::max(counter, counterValue(r->body.switchL.nextReqId));
        return true;
    });

    // Second pass: the records replay still needs, written whole to the
    // temporary file and synced.
    int64_t period = _gparams.time_period_host_ineligible_by_threshold;
    if (period < 1)
        period = 3600;
    int out = read ? openOwned(wmcEv.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC) : -1;
    bool ok = out >= 0;
    std::string pending = header();
    int64_t written = 0;
    auto flush = [&]() {
        ok = ok && writeAll(out, pending.data(), pending.size());
        written += static_cast<int64_t>(pending.size());
        pending.clear();
        return ok;
    };
    index = 0;
    if (ok)
        ok = forEachLiveRecord(in.get(), upto, [&](const eventRec* r) {
            index++;
            bool keep = false;
            const char* id = wmc_event_req_id(r);
            if (r->type == EVENT_HOSTCTRL) {
                keep = r->time >= now - period;
            } else if (id != nullptr && r->type != EVENT_PROVREQ_CLEAN) {
                auto c = cleanedAt.find(id);
                keep = c == cleanedAt.end() || c->second < index;
            }
            std::string line;
            if (keep && _wmc_format_eventrec(r, &line) == 0)
                pending += line;
            return pending.size() < 65536 || flush();
        });
    ok = ok && flush() && fsync(out) == 0;
    if (live && wmcSwitchHook_)
        wmcSwitchHook_();

    lock.take();
    // The stream may have gone while the lock was free.
    if (live && wmcEv.stream == nullptr)
        ok = false;
    const int64_t tailEnd = live ? wmcEv.goodEnd : -1;
    if (ok && live)
        ok = copyRange(fileno(wmcEv.stream), out, upto, tailEnd);
    if (ok) {
        written += tailEnd > upto ? tailEnd - upto : 0;
        eventRec sw{};
        sw.type = EVENT_SWITCH_LOG;
        memcpy(sw.version, wmcEv.version.c_str(),
               std::min(wmcEv.version.size(), sizeof sw.version - 1));
        sw.time = now;
        // Every id handed out so far has been counted: its request record
        // is written after the id is taken.
        counter = std::max(counter, std::max<int64_t>(wmc_get_last_reqId(), 0));
        std::string text = std::to_string(counter);
        memcpy(sw.body.switchL.nextReqId, text.c_str(), text.size() + 1);
        std::string line;
        ok = _wmc_format_eventrec(&sw, &line) == 0;
        // A unit of its own at the end: whoever opens the log to append
        // finds its last unit right there.
        pending += wmc_event_unit_mark(1) + line;
        ok = ok && flush();
        // The new log goes live with its reserve, or not at all.
        if (ok && fallocate(out, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(written),
                            static_cast<off_t>(kReserve)) != 0)
            ok = errno == EOPNOTSUPP || errno == ENOSYS;
        ok = ok && fdatasync(out) == 0;
    }
    int err = errno;
    if (out >= 0 && close(out) != 0 && ok) {
        err = errno;
        ok = false;
    }
    in.reset();
    if (!ok) {
        if (err == ENOSPC || err == EDQUOT)
            wmc_log(LOG_ERR, "%s: Out of disk space writing VR_WORKDIR (%s)", fn,
                    wmcEv.workdir.c_str());
        wmc_log(LOG_ERR, "%s: Failed to create <%s>, %s", fn, wmcEv.temp.c_str(), strerror(err));
        wmc_event_remove_switch_files();
        return -1;
    }
    // The old log stays as the history copy (a second name for the same
    // file: nothing is copied); the new one takes the live name in one
    // step, so a crash leaves either whole.
    if (link(wmcEv.live.c_str(), wmcEv.history.c_str()) != 0)
        wmc_log(LOG_WARNING, "%s: %s(%s, %s) failed, %s.", fn, "link", wmcEv.live.c_str(),
                wmcEv.history.c_str(), strerror(errno));
    if (rename(wmcEv.temp.c_str(), wmcEv.live.c_str()) != 0) {
        wmc_log(LOG_ERR, "%s: %s(%s, %s) failed, %s.", fn, "rename", wmcEv.temp.c_str(),
                wmcEv.live.c_str(), strerror(errno));
        wmc_event_remove_switch_files();
        return -1;
    }
    if (!syncDirectory(wmcEv.workdir))
        wmc_log(LOG_WARNING, "%s: %s(%s) failed, %s.", fn, "fsync", wmcEv.workdir.c_str(),
                strerror(errno));
    int rc = 0;
    if (live) {
        // The stream still writes to the old file: it moves to the new one.
        _wmc_event_close_file(wmcEv.stream, wmcEv.live.c_str(), 0);
        wmcEv.stream = nullptr;
        if (wmc_event_open_append(0) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_event_open_append()", fn);
            rc = -1;
        }
    }
    lock.release();
    int h = open(wmcEv.history.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (h >= 0) {
        std::string stamp = "#" + std::to_string(wmcEv.lastSwitchTime);
        if (pwrite(h, stamp.data(), stamp.size(), 0) != static_cast<ssize_t>(stamp.size()))
            wmc_log(LOG_WARNING, "%s: failed to stamp <%s>", fn, wmcEv.history.c_str());
        close(h);
    }
    wmc_log(LOG_DEBUG, "%s: event log compacted to %" PRId64 " bytes", fn, written);
    return rc;
}

}  // namespace

std::function<void()> wmcSwitchHook_;

int wmc_event_switch() {
    return compactLog(false);
}

int wmc_event_switch_live() {
    return compactLog(true);
}

int _wmc_event_create_dupevent() {
    const char* fn = __func__;
    int64_t offset = 0;
    {
        LockGuard g;
        FILE* f = wmcEv.stream;
        bool own = false;
        if (f != nullptr) {
            wmc_log(LOG_ERR, "%s: Must to call wmc_event_init() before", fn);
        } else {
            f = _wmc_open_event_file(wmcEv.live.c_str(), WMC_EV_READ, 1);
            own = true;
        }
        if (f != nullptr) {
            char c = 0;
            long n = 0;
            rewind(f);
            if (fscanf(f, "%c%ld ", &c, &n) == 2 && c == '#' && n >= 0)
                offset = n;
            if (own)
                _wmc_event_close_file(f, wmcEv.live.c_str(), 1);
        }
    }
    if (_wmc_event_copy_file("w", wmcEv.history.c_str(), wmcEv.live.c_str(), WMC_EV_HEADER, offset,
                             wmcEv.lastSwitchTime) != 0) {
        wmc_log(LOG_ERR, "%s: failed to make copy from <%s> to <%s>", fn, wmcEv.live.c_str(),
                wmcEv.history.c_str());
        return -1;
    }
    if (_wmc_event_copy_file("w", wmcEv.temp.c_str(), wmcEv.live.c_str(), 0, 0, 0) != 0) {
        wmc_log(LOG_ERR, "%s: failed to make copy from <%s> to <%s>", fn, wmcEv.live.c_str(),
                wmcEv.temp.c_str());
        return -1;
    }
    return 0;
}

int _wmc_event_copy_file(const char* mode, const char* dest, const char* src, int64_t destOffset,
                         int64_t srcOffset, int64_t headerTime) {
    const char* fn = __func__;
    if (wmc_empty(mode) || wmc_empty(dest) || wmc_empty(src) || destOffset < 0 || srcOffset < 0) {
        wmc_log(LOG_ERR, "%s: Invalid input argument", fn);
        return -1;
    }
    UserSwitch user(1);
    int sfd = open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* in = sfd >= 0 ? fdopen(sfd, "r") : nullptr;
    if (in == nullptr) {
        if (sfd >= 0)
            close(sfd);
        wmc_log(LOG_ERR, "%s: failed fopen()", fn);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> inGuard(in, fclose);
    struct stat st;
    if (fstat(fileno(in), &st) != 0) {
        wmc_log(LOG_ERR, "%s: failed stat()", fn);
        return -1;
    }
    if (fseeko(in, static_cast<off_t>(srcOffset), SEEK_SET) != 0) {
        wmc_log(LOG_ERR, "%s: %s() failed.", fn, "fseek");
        return -1;
    }
    int flags = mode[0] == 'a' ? (O_WRONLY | O_CREAT | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC);
    int dfd = openOwned(dest, flags);
    FILE* out = dfd >= 0 ? fdopen(dfd, mode[0] == 'a' ? "a" : "w") : nullptr;
    if (out == nullptr) {
        int err = errno;
        if (dfd >= 0)
            close(dfd);
        wmc_log(LOG_ERR, "%s: %s(%s) failed, %s.", fn, "fopen", dest, strerror(err));
        return -1;
    }
    bool ok = true;
    if (destOffset == WMC_EV_HEADER) {
        ok = fputs(header(), out) >= 0;
        if (ok && headerTime > 0)
            ok = fseeko(out, 0, SEEK_SET) == 0 && fprintf(out, "#%" PRId64, headerTime) > 0;
    }
    if (ok && fseeko(out, static_cast<off_t>(destOffset), SEEK_SET) != 0) {
        wmc_log(LOG_ERR, "%s: %s() failed.", fn, "fseek");
        ok = false;
    }
    int64_t left = static_cast<int64_t>(st.st_size) - srcOffset;
    std::vector<char> buf(16384);
    while (ok && left > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(left, 16384));
        size_t got = fread(buf.data(), 1, want, in);
        if (got == 0) {
            wmc_log(LOG_ERR, "%s: failed fread() from file <%s>, %s", fn, src, strerror(errno));
            ok = false;
            break;
        }
        if (fwrite(buf.data(), 1, got, out) != got) {
            wmc_log(LOG_ERR, "%s: failed fwrite() to file <%s>, %s", fn, dest, strerror(errno));
            ok = false;
            break;
        }
        left -= static_cast<int64_t>(got);
    }
    if (fclose(out) != 0 && ok) {
        wmc_log(LOG_ERR, "%s: failed fwrite() to file <%s>, %s", fn, dest, strerror(errno));
        ok = false;
    }
    if (!ok) {
        unlink(dest);
        return -1;
    }
    return 0;
}

// ---- Reading the live log ---------------------------------------------------------------------

eventRec* wmc_get_event_record(int* lineCounter) {
    LockGuard g;
    if (wmcEv.stream == nullptr) {
        wmc_log(LOG_ERR, "%s: Should to open event file before", __func__);
        return nullptr;
    }
    return _wmc_get_event_record_ex(wmcEv.stream, lineCounter, wmc_event_max_line());
}

void wmcEventReset_() {
    wmcSwitchHook_ = nullptr;
    {
        LockGuard g;
        if (wmcEv.stream != nullptr)
            fclose(wmcEv.stream);
        if (wmcEv.scratchRead != nullptr)
            fclose(wmcEv.scratchRead);
        if (wmcEv.scratchWrite != nullptr)
            fclose(wmcEv.scratchWrite);
    }
    initState();
}
