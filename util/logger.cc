// The line writer: levels and masks, debug classes, the extra "%M", "%N",
// "%k" and "%m" conversions, repeat suppression, size rotation and the
// offer of every message to the system's event log.
//
// The file stays open between messages and is opened again only when its
// name no longer leads to it, so an operator may move or remove the log at
// any time, and a rotation starts the new file at the next line.  The file
// is opened without following links and checked on the opened descriptor:
// a link planted at the log path is never written.  The write path allocates nothing: the buffers
// are fixed and guarded by the logger's lock.
#include "util/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/system.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/eventlog.h"
#include "util/logerror.h"
#include "util/logstate.h"
#include "util/logthread.h"
#include "util/params.h"
#include "util/ratelog.h"
#include "util/strutil.h"

static unsigned logClassBits = 0;
const unsigned& logClass = logClassBits;
static char logClass2Bytes[1024];
char* logClass2 = logClass2Bytes;
static int logTimingLevel = 0;
const int& logDebugLevel = logTimingLevel;
int logMaskWord = 0;
const int& logMask = logMaskWord;

namespace {

const int kRepeatWindow = 600;   // seconds a repeated text stays suppressed
const size_t kTextMax = 16384;   // line text and line, with the terminator
const size_t kEventMax = 32768;  // event-log text

// Buffers and repeat state, only touched under the logger's lock.
struct WriterState {
    char expanded[65536];
    char eventText[kEventMax];
    char line[kTextMax + 256];
    char lastText[kTextMax];
    bool haveLastText = false;
    int repeatCount = 0;
    time_t lastWritten = 0;
    time_t lastRepeat = 0;
    char lastEvent[kEventMax];
    bool haveLastEvent = false;
    int eventRepeatCount = 0;
};

WriterState& writer() {
    static WriterState w;
    return w;
}

thread_local bool tInLogger = false;

const struct {
    const char* name;
    int number;
} kLevels[] = {
    {"LOG_EMERG", 0},   {"LOG_ALERT", 1},  {"LOG_CRIT", 2},    {"LOG_ERR", 3},
    {"LOG_WARNING", 4}, {"LOG_NOTICE", 5}, {"LOG_INFO", 6},    {"LOG_DEBUG", 7},
    {"LOG_DEBUG1", 8},  {"LOG_DEBUG2", 9}, {"LOG_DEBUG3", 10},
};

int maskOfLevel(int level) {
    return (1 << (level + 1)) - 1;
}

bool passesMask(int mask, int level) {
    return level >= 0 && level < 31 && (mask & (1 << level)) != 0;
}

// Appends src to out, doubling every '%' so that an inserted error text is
// never read as a conversion.
void appendEscaped(std::string& out, const char* src) {
    for (const char* p = src; p && *p; p++) {
        out += *p;
        if (*p == '%')
            out += '%';
    }
}

// Position of the first "%<c>" that is a conversion (not the second half of
// a "%%"), or -1.
long findConversion(const char* fmt, char c) {
    for (const char* p = fmt; *p; p++) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        if (p[1] == c)
            return p - fmt;
    }
    return -1;
}

// The text that one of the extra conversions stands for.
const char* conversionText(char c, int savedErrno) {
    errno = savedErrno;
    switch (c) {
        case 'M':
            return nq_errtext();
        case 'N':
        case 'k':
            return winErrText_(static_cast<unsigned>(savedErrno));
        default: {
            if (savedErrno >= 100000)
                return winErrText_(static_cast<unsigned>(savedErrno - 100000));
            const char* t = sysErrText_(savedErrno);
            if (t && *t)
                return t;
            thread_local char buf[32];
            snprintf(buf, sizeof buf, "error %d", savedErrno);
            return buf;
        }
    }
}

// Replaces the first extra conversion found ("%M", then "%N", "%k", "%m"),
// once, into out.  Returns the format to use.
const char* expandFormat(const char* fmt, int savedErrno, char* out, size_t outSize) {
    static const char kOrder[] = {'M', 'N', 'k', 'm'};
    for (char c : kOrder) {
        long at = findConversion(fmt, c);
        if (at < 0)
            continue;
        std::string text;
        text.reserve(256);
        appendEscaped(text, conversionText(c, savedErrno));
        size_t pre = static_cast<size_t>(at);
        size_t restLen = strlen(fmt + at + 2);
        // Cut the inserted text, never the caller's conversions after it.
        size_t room = outSize - 1;
        if (pre + restLen >= room)
            return fmt;
        size_t insert = std::min(text.size(), room - pre - restLen);
        if (insert > 0 && text[insert - 1] == '%' && (insert < 2 || text[insert - 2] != '%'))
            insert--;  // never leave a lone '%' at the cut
        memcpy(out, fmt, pre);
        memcpy(out + pre, text.data(), insert);
        memcpy(out + pre + insert, fmt + at + 2, restLen + 1);
        return out;
    }
    return fmt;
}

// Control characters inside a line (a newline that would start a forged
// line, a carriage return, an escape sequence) become visible escapes; a
// line's trailing line feeds stay as they are.  The text keeps within
// size.
void escapeControls(char* buf, size_t size) {
    size_t len = strnlen(buf, size);
    size_t end = len;
    while (end > 0 && buf[end - 1] == '\n')
        end--;
    bool any = false;
    for (size_t i = 0; i < end && !any; i++) {
        const unsigned char c = static_cast<unsigned char>(buf[i]);
        any = (c < 0x20 && c != '\t') || c == 0x7f;
    }
    if (!any)
        return;
    std::string out;
    out.reserve(len + 16);
    for (size_t i = 0; i < end; i++) {
        const unsigned char c = static_cast<unsigned char>(buf[i]);
        if ((c >= 0x20 && c != 0x7f) || c == '\t') {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (out.size() + (len - end) >= size)
        out.resize(size - 1 - std::min(len - end, size - 1));
    out.append(buf + end, len - end);
    memcpy(buf, out.data(), std::min(out.size(), size - 1));
    buf[std::min(out.size(), size - 1)] = '\0';
}

void formatText(char* buf, size_t size, const char* fmt, int savedErrno, va_list ap) {
    const char* use = expandFormat(fmt, savedErrno, writer().expanded, sizeof writer().expanded);
    errno = savedErrno;
    vsnprintf(buf, size, use, ap);
    escapeControls(buf, size);
}

// Writes the whole buffer.
// A log file that stops taking lines (a full file system, a quota) is
// said once, to the event log and the terminal, and tried again at every
// line; the first line that goes through again clears it.
std::atomic<bool> gWriteFailSaid{false};

void writeLogText(int fd, const char* buf, size_t len) {
    if (pfWriteAll(fd, buf, len) != 0) {
        if (fd != STDERR_FILENO && !gWriteFailSaid.exchange(true)) {
            const int err = errno;
            const LogState& s = logState();
            const char* ident = s.ident.empty() ? "roq" : s.ident.c_str();
            syslog(LOG_ERR, "%s: cannot write the log file %.1024s: %s; tried again at every line",
                   ident, s.path.c_str(), strerror(err));
            fprintf(stderr,
                    "%s: cannot write the log file %.1024s: %s; tried again at every line\n", ident,
                    s.path.c_str(), strerror(err));
        }
        return;
    }
    if (fd != STDERR_FILENO)
        gWriteFailSaid.store(false);
}

// The process's and the thread's ids that every line carries, asked of the
// kernel once per thread rather than twice a line; a fork's child (which
// the handler counts) asks again.
std::atomic<unsigned> gForks{0};
void countFork() {
    gForks.fetch_add(1);
}
struct LineIds {
    unsigned forks = ~0u;
    int pid = 0;
    int tid = 0;
};
thread_local LineIds tLineIds;

const LineIds& lineIds() {
    static const bool counted = pthread_atfork(nullptr, nullptr, countFork) == 0;
    const unsigned forks = gForks.load();
    if (!counted || tLineIds.forks != forks) {
        tLineIds.pid = static_cast<int>(getpid());
        tLineIds.tid = static_cast<int>(gettid());
        tLineIds.forks = forks;
    }
    return tLineIds;
}

size_t header(char* buf, size_t size, time_t when) {
    char timeText[80];
    timeToTextBuf_(nullptr, TIME_TEXT_NO_WEEKDAY, &when, timeText, sizeof timeText);
    const LineIds& ids = lineIds();
    int n = snprintf(buf, size, "%s %d:%d ", timeText, ids.pid, ids.tid);
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

// The line writer: one line, or nothing while the same text repeats within
// the window.  withLevel 0 writes the version and the text only.
void writeLine(int fd, bool withLevel, int level, const char* text) {
    WriterState& w = writer();
    LogState& s = logState();
    time_t now = pfTime();
    if (w.haveLastText && strcmp(w.lastText, text) == 0 && now - w.lastWritten < kRepeatWindow) {
        w.repeatCount++;
        w.lastRepeat = now;
        return;
    }
    if (w.repeatCount != 0) {
        size_t n = header(w.line, sizeof w.line, w.lastRepeat);
        int m = snprintf(w.line + n, sizeof w.line - n, "Last message repeated %d time(s).\n",
                         w.repeatCount);
        writeLogText(fd, w.line, n + static_cast<size_t>(m));
    }
    size_t n = header(w.line, sizeof w.line, now);
    int m;
    if (withLevel)
        m = snprintf(w.line + n, kTextMax - 1, "%d %s %s", level, s.version, text);
    else
        m = snprintf(w.line + n, kTextMax - 1, "%s %s", s.version, text);
    size_t len = n + std::min(static_cast<size_t>(m < 0 ? 0 : m), kTextMax - 2);
    w.line[len++] = '\n';
    writeLogText(fd, w.line, len);

    snprintf(w.lastText, sizeof w.lastText, "%s", text);
    w.haveLastText = true;
    w.repeatCount = 0;
    w.lastWritten = now;
}

void writeQueryLine(int fd, const char* text) {
    WriterState& w = writer();
    time_t now = pfTime();
    char timeText[80];
    timeToTextBuf_(nullptr, TIME_TEXT_NO_WEEKDAY, &now, timeText, sizeof timeText);
    int m = snprintf(w.line, sizeof w.line - 1, "%s %s ", timeText, text);
    size_t len = std::min(static_cast<size_t>(m < 0 ? 0 : m), sizeof w.line - 2);
    w.line[len++] = '\n';
    writeLogText(fd, w.line, len);
}

// Of a run of identical texts the first and then every eleventh repeat
// reach the event log.
void offerEvent(int level, const char* text) {
    WriterState& w = writer();
    if (!w.haveLastEvent || strcmp(text, w.lastEvent) != 0) {
        reportEventLogLine(level, text);
        // Cut to the buffer, as the comparison above reads it.
        const size_t n = strnlen(text, sizeof w.lastEvent - 1);
        memcpy(w.lastEvent, text, n);
        w.lastEvent[n] = '\0';
        w.haveLastEvent = true;
        w.eventRepeatCount = 0;
        return;
    }
    if (++w.eventRepeatCount > 10) {
        reportEventLogLine(level, text);
        w.eventRepeatCount = 0;
    }
}

// Shifts the numbered files when the live file has grown past the limit.
// The line is then written through the descriptor already open, so it ends
// the file that just became number 1.
void rotationCheck(int fd, const std::string& path) {
    LogState& s = logState();
    s.lastRotationCheck = static_cast<long>(pfTime());
    logRotateFile(fd, path, s.dir, s.shortIdent, s.host, s.maxSizeMb, s.maxFiles);
}

void toSysLogState() {
    LogState& s = logState();
    if (s.state == LOG_STATE_FILE) {
        s.state = LOG_STATE_NONE;
        openlog(s.shortIdent.empty() ? "roq" : s.shortIdent.c_str(), LOG_PID, LOG_DAEMON);
        setlogmask(s.mask & 0xFF);
    }
}

// Opens the log for one line, creating it when missing; -1 when the file is
// missing and cannot be made, or is not a plain file of one name (or, in a
// shared directory, not our own).
int openForLine(const std::string& path) {
    int fd = logOpenOwn(path);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = logCreateNew(path, 0644);
    if (fd < 0)
        return errno == EEXIST ? logOpenOwn(path) : -1;
    logGiveOwner(fd, path);
    return fd;
}

// The open file of each log kind, kept between lines; only touched under
// the logger's lock.
struct KeptLog {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
KeptLog gKept[3];

// Closes the kept descriptor only while it still holds the kept file:
// a number something else closed and reused is not ours to close.
void dropKeptLog(KeptLog& k) {
    struct stat held;
    if (k.fd >= 0 && fstat(k.fd, &held) == 0 && held.st_dev == k.dev && held.st_ino == k.ino)
        close(k.fd);
    k.fd = -1;
    k.path.clear();
}

bool sameFile(const struct stat& st, const KeptLog& k) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_dev == k.dev && st.st_ino == k.ino;
}

// The descriptor for a line to path: the one kept while the name still
// leads to that same plain file of one name (and the descriptor, which
// something else may have closed, still holds it), else a fresh open (-1
// as openForLine).  Two stats per line instead of an open and a close.
int keptLogFor(logKind kind, const std::string& path) {
    KeptLog& k = gKept[kind];
    struct stat st, held;
    if (k.fd >= 0 && k.path == path && lstat(path.c_str(), &st) == 0 && sameFile(st, k) &&
        fstat(k.fd, &held) == 0 && sameFile(held, k))
        return k.fd;
    dropKeptLog(k);
    int fd = openForLine(path);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    k.path = path;
    k.fd = fd;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    return fd;
}

// The level at or above which main-log lines are also written to
// standard error; -1 for none.
std::atomic<int> gStderrEcho{-1};

// The terminal's copy folds repeated texts as the file does: a line that
// a sender repeats fills neither.
struct EchoFold {
    std::string last;
    bool have = false;
    time_t lastWritten = 0;
    int repeats = 0;
};
EchoFold gEchoFold;  // under the log state's lock

// A terminal line of its own, without the time stamp of the log file the
// line also went to.
void echoToStderr(logKind kind, int level, const char* text) {
    const int echo = gStderrEcho.load();
    if (kind != LOG_KIND_MAIN || echo < 0 || level > echo)
        return;
    EchoFold& f = gEchoFold;
    const time_t now = pfTime();
    if (f.have && f.last == text && now - f.lastWritten < kRepeatWindow) {
        f.repeats++;
        return;
    }
    std::string line;
    if (f.repeats != 0)
        line = "roq: Last message repeated " + std::to_string(f.repeats) + " time(s).\n";
    line += std::string("roq: ") + text + "\n";
    writeLogText(STDERR_FILENO, line.data(), line.size());
    f.last = text;
    f.have = true;
    f.lastWritten = now;
    f.repeats = 0;
}

void eventPath(logKind kind, int level, const char* fmt, int savedErrno, va_list ap) {
    LogState& s = logState();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    WriterState& w = writer();
    formatText(w.eventText, sizeof w.eventText, fmt, savedErrno, ap);
    offerEvent(level, w.eventText);
    closelog();
    w.eventText[kTextMax - 1] = '\0';
    echoToStderr(kind, level, w.eventText);
}

void logVa(logKind kind, int level, const char* fmt, va_list ap) {
    int savedErrno = errno;
    if (fmt == nullptr || tInLogger)
        return;
    tInLogger = true;
    LogState& s = logState();
    bool passes = passesMask(s.mask, level);

    if (kind == LOG_KIND_MAIN && s.state == LOG_STATE_STDERR) {
        if (passes) {
            std::lock_guard<std::recursive_mutex> guard(s.lock);
            WriterState& w = writer();
            formatText(w.eventText, kTextMax, fmt, savedErrno, ap);
            writeLine(STDERR_FILENO, true, level, w.eventText);
        }
        tInLogger = false;
        errno = savedErrno;
        return;
    }

    const std::string& path =
        kind == LOG_KIND_MAIN ? s.path : (kind == LOG_KIND_PERF ? s.perfPath : s.queryPath);
    if (!passes) {
        tInLogger = false;
        errno = savedErrno;
        return;
    }
    if (path.empty()) {
        eventPath(kind, level, fmt, savedErrno, ap);
        tInLogger = false;
        errno = savedErrno;
        return;
    }

    {
        std::unique_lock<std::recursive_mutex> guard(s.lock);
        int fd = keptLogFor(kind, path);
        if (fd < 0) {
            logSayUnusable(path, errno);
            toSysLogState();
            guard.unlock();
            eventPath(kind, level, fmt, savedErrno, ap);
            tInLogger = false;
            errno = savedErrno;
            return;
        }
        long now = static_cast<long>(pfTime());
        if (kind == LOG_KIND_MAIN && now - s.lastRotationCheck >= 1)
            rotationCheck(fd, path);
        if (s.state == LOG_STATE_NONE) {
            closelog();
            s.state = LOG_STATE_FILE;
        }
        s.unusableSaid.clear();
        WriterState& w = writer();
        formatText(w.eventText, sizeof w.eventText, fmt, savedErrno, ap);
        offerEvent(level, w.eventText);
        if (kind == LOG_KIND_QUERY) {
            w.eventText[kTextMax - 1] = '\0';
            writeQueryLine(fd, w.eventText);
        } else {
            w.eventText[kTextMax - 1] = '\0';
            writeLine(fd, true, level, w.eventText);
            echoToStderr(kind, level, w.eventText);
        }
    }
    tInLogger = false;
    errno = savedErrno;
}

}  // namespace

void logRotateFile(int fd, const std::string& path, const std::string& dir,
                   const std::string& shortIdent, const std::string& host, int maxSizeMb,
                   int maxFiles) {
    if (maxSizeMb <= 0 || maxFiles <= 0 || host.empty())
        return;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (st.st_size <= (static_cast<off_t>(maxSizeMb) << 20))
        return;
    auto name = [&](int number) {
        return dir + "/" + shortIdent + ".log." + host + "." + std::to_string(number) + ".txt";
    };
    unlink(name(maxFiles).c_str());
    for (int n = maxFiles; n >= 2; n--)
        rename(name(n - 1).c_str(), name(n).c_str());
    rename(path.c_str(), name(1).c_str());
}

void logFormatText(char* buf, size_t size, const char* fmt, int savedErrno, va_list ap) {
    // The shared expansion buffer belongs to the line writer: take its lock.
    // Per-thread buffers live on the heap: a large thread_local array would
    // be carved out of every thread's stack, and small stacks would fail.
    static std::mutex expandLock;
    thread_local std::vector<char> expanded;
    if (expanded.empty())
        expanded.resize(65536);
    const char* use;
    {
        std::lock_guard<std::mutex> guard(expandLock);
        use = expandFormat(fmt, savedErrno, expanded.data(), expanded.size());
    }
    errno = savedErrno;
    vsnprintf(buf, size, use, ap);
    escapeControls(buf, size);
}

std::string logHostPart() {
    LogState& s = logState();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    return s.host;
}

LogState& logState() {
    static LogState state;
    return state;
}

int logOpenExisting(const std::string& path) {
    // O_NONBLOCK keeps a planted FIFO from hanging the open; the checks on
    // the descriptor refuse it and anything else that is not a plain file.
    int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        errno = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int logCreateNew(const std::string& path, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
    if (fd < 0)
        return -1;
    // The creation mode passes through the umask; set exactly what we mean.
    fchmod(fd, static_cast<mode_t>(mode));
    return fd;
}

bool logInSharedDir(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return true;
    return (st.st_mode & S_IWOTH) != 0;
}

int logOpenOwn(const std::string& path) {
    int fd = logOpenExisting(path);
    if (fd < 0 || !logInSharedDir(path))
        return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

void logGiveOwner(int fd, const std::string& path) {
    int uid, gid;
    if (getLogFileOwner_(&uid, &gid) != 0)
        return;
    uid_t owner = logInSharedDir(path) ? static_cast<uid_t>(-1) : static_cast<uid_t>(uid);
    if (fchown(fd, owner, static_cast<gid_t>(gid)) != 0) {
        // Ownership is a courtesy to the administrator; the log works
        // without it.
    }
}

void logSayUnusable(const std::string& path, int err) {
    LogState& s = logState();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.unusableSaid == path)
        return;
    s.unusableSaid = path;
    const char* why;
    switch (err) {
        case ELOOP:
            why = "it is a symbolic link";
            break;
        case EMLINK:
            why = "it has more than one name";
            break;
        case EINVAL:
            why = "it is not a regular file";
            break;
        case EPERM:
            why = "it belongs to another user";
            break;
        default:
            why = strerror(err);
            break;
    }
    // What still reaches anyone: the lines syslog takes (errors, and what
    // NQX_LOG_MASK_WIN adds); the others are lost until the file is mended.
    const char* ident = s.ident.empty() ? "roq" : s.ident.c_str();
    const char* mend =
        err == ENOENT || err == ENOTDIR || err == EACCES || err == EROFS || err == ENOSPC
            ? "make its directory writable, or set the log directory elsewhere"
            : "remove it (the daemon makes the file itself)";
    syslog(LOG_ERR,
           "%s: cannot use the log file %.1024s: %s; only errors reach syslog (facility daemon), "
           "other lines are lost: %s",
           ident, path.c_str(), why, mend);
    fprintf(stderr,
            "%s: cannot use the log file %.1024s: %s; only errors reach syslog (facility daemon), "
            "other lines are lost: %s\n",
            ident, path.c_str(), why, mend);
}

namespace {
// Check mode's findings: main-log messages of LOG_WARNING or more severe,
// whatever the mask, the log's state or the thread that logs them.
std::atomic<bool> gCountFindings{false};
std::atomic<int> gFindings{0};
}  // namespace

void startLogFindingCount_() {
    gFindings.store(0);
    gCountFindings.store(true);
}

int logFindingCount_() {
    return gFindings.load();
}

namespace {
int (*gLogLineGate)(int, const char*) = nullptr;
thread_local const char* gLineName = nullptr;
std::mutex& lastErrorLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::string& lastErrorText() {
    static std::string* s = new std::string();
    return *s;
}
}  // namespace

std::string lastLogError_() {
    std::lock_guard<std::mutex> guard(lastErrorLock());
    return lastErrorText();
}

void nq_logmsg(int level, const char* fmt, ...) {
    if (gLogLineGate != nullptr) {
        // The gate names a kind of line by the function that logs it.
        const char* name = nullptr;
        if (fmt != nullptr && strncmp(fmt, "%s", 2) == 0) {
            va_list ap0;
            va_start(ap0, fmt);
            name = va_arg(ap0, const char*);
            va_end(ap0);
        }
        gLineName = name;
        const int pass = gLogLineGate(level, fmt);
        gLineName = nullptr;
        if (pass == 0)
            return;
    }
    if (level <= LOG_WARNING && fmt != nullptr && gCountFindings.load())
        gFindings.fetch_add(1);
    va_list ap;
    if (level <= LOG_ERR && fmt != nullptr) {
        const int savedErrno = errno;
        char text[1024];
        va_start(ap, fmt);
        formatText(text, sizeof text, fmt, savedErrno, ap);
        va_end(ap);
        errno = savedErrno;
        std::lock_guard<std::mutex> guard(lastErrorLock());
        lastErrorText() = text;
    }
    if (isLogThreadEnabled_()) {
        int savedErrno = errno;
        va_start(ap, fmt);
        int r = logThreadMsg_(level, fmt, ap);
        va_end(ap);
        errno = savedErrno;
        if (r == 0)
            return;
    }
    va_start(ap, fmt);
    logVa(LOG_KIND_MAIN, level, fmt, ap);
    va_end(ap);
}

void logPerfMsg_(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logVa(LOG_KIND_PERF, level, fmt, ap);
    va_end(ap);
}

void logQueryMsg_(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logVa(LOG_KIND_QUERY, level, fmt, ap);
    va_end(ap);
}

void writeLogLineNoLevel_(FILE* stream, const char* fmt, ...) {
    if (stream == nullptr || fmt == nullptr)
        return;
    int savedErrno = errno;
    LogState& s = logState();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    WriterState& w = writer();
    va_list ap;
    va_start(ap, fmt);
    formatText(w.eventText, kTextMax, fmt, savedErrno, ap);
    va_end(ap);
    fflush(stream);
    writeLine(fileno(stream), false, 0, w.eventText);
    errno = savedErrno;
}

void setLogStderrEcho_(int level) {
    gStderrEcho.store(level);
}

int isValidLogMaskName_(const char* name) {
    if (name == nullptr)
        return 0;
    for (const auto& l : kLevels)
        if (strcmp(l.name, name) == 0)
            return 1;
    return 0;
}

int getLogMaskFromName_(const char* name, const char** message) {
    static char buf[512];
    if (message)
        *message = nullptr;
    if (name == nullptr)
        return maskOfLevel(LOG_WARNING);
    for (const auto& l : kLevels)
        if (strcmp(l.name, name) == 0)
            return maskOfLevel(l.number);
    if (strcmp(name, "LOG_TRACE") == 0) {
        if (message)
            *message =
                "Roq not supported the log mask setting of LOG_TRACE. The log mask has now been "
                "automatically set to LOG_DEBUG.";
        return maskOfLevel(LOG_DEBUG);
    }
    const char* file = zebEnabled ? "zeb.conf" : "nqx.conf";
    const char* key = zebEnabled ? "ZEB_LOG_MASK" : "NQX_LOG_MASK";
    snprintf(buf, sizeof buf,
             "Invalid log mask %s defined in the %s file, system will default to %s. To change "
             "the log mask, modify the %s setting in the %s file.",
             name, file, "LOG_WARNING", key, file);
    if (message)
        *message = buf;
    return maskOfLevel(LOG_WARNING);
}

int getLogLevelByName_(const char* name, int* level) {
    if (name == nullptr)
        return -1;
    for (const auto& l : kLevels) {
        if (strcmp(l.name, name) == 0) {
            if (level)
                *level = l.number;
            return 0;
        }
    }
    return -1;
}

const char* getLogLevelName_(int level) {
    for (const auto& l : kLevels)
        if (l.number == level)
            return l.name;
    return nullptr;
}

int isLogLevelOn_(int level) {
    if (level < 0 || level > 29)
        return 0;
    return logState().mask >= maskOfLevel(level) ? 1 : 0;
}

namespace {
struct ClassName {
    const char* name;
    unsigned bit;
    int index;
};

const ClassName kClasses[] = {
    {"SCHED", LC_SCHED, LC2_SCHED},
    {"EXEC", LC_EXEC, LC2_EXEC},
    {"TRACE", LC_TRACE, LC2_TRACE},
    {"COMM", LC_COMM, LC2_COMM},
    {"XDR", LC_XDR, LC2_XDR},
    {"CHKPNT", LC_CHKPNT, LC2_CHKPNT},
    {"FILE", LC_FILE, LC2_FILE},
    {"AFS", LC_AFS, LC2_AFS},
    {"AUTH", LC_AUTH, LC2_AUTH},
    {"HANG", LC_HANG, LC2_HANG},
    {"MULTI", LC_MULTI, LC2_MULTI},
    {"SIGNAL", LC_SIGNAL, LC2_SIGNAL},
    {"DCE", LC_DCE, LC2_DCE},
    {"VOP", LC_VOP, LC2_VOP},
    {"MEMORY", LC_MEMORY, LC2_MEMORY},
    {"SYS", LC_SYS, LC2_SYS},
    {"JLIMIT", LC_JLIMIT, LC2_JLIMIT},
    {"FAIR", LC_FAIR, LC2_FAIR},
    {"PREEMPT", LC_PREEMPT, LC2_PREEMPT},
    {"PEND", LC_PEND, LC2_PEND},
    {"WEFTD", LC_WEFTD, LC2_WEFTD},
    {"LOADINDX", LC_LOADINDX, LC2_LOADINDX},
    {"RESOURCE", LC_RESOURCE, LC2_RESOURCE},
    {"JGRP", LC_JGRP, LC2_JGRP},
    {"JARRAY", LC_JARRAY, LC2_JARRAY},
    {"MPI", LC_MPI, LC2_MPI},
    {"EROQ", LC_EROQ, LC2_EROQ},
    {"M_LOG", LC_M_LOG, LC2_M_LOG},
    {"PERFM", LC_PERFM, LC2_PERFM},
    {"DLOG", LC_DLOG, LC2_DLOG},
    {"HPC", LC_HPC, LC2_HPC},
    {"XDRVERSION", LC_XDRVERSION, LC2_XDRVERSION},
    {"ADVRSV", LC_ADVRSV, LC2_ADVRSV},
    {"RESREQ", LC_RESREQ, LC2_RESREQ},
};

const ClassName kClasses2Only[] = {
    {"USER1", 0, LC2_USER1},
    {"USER2", 0, LC2_USER2},
    {"SCHMOD_DEFAULT", 0, LC2_SCHMOD_DEFAULT},
    {"SCHMOD_FCFS", 0, LC2_SCHMOD_FCFS},
    {"SCHMOD_FAIRSHARE", 0, LC2_SCHMOD_FAIRSHARE},
    {"SCHMOD_LIMIT", 0, LC2_SCHMOD_LIMIT},
    {"SCHMOD_PARALLEL", 0, LC2_SCHMOD_PARALLEL},
    {"SCHMOD_RESERVE", 0, LC2_SCHMOD_RESERVE},
    {"SCHMOD_XF", 0, LC2_SCHMOD_XF},
    {"SCHMOD_PREEMPTION", 0, LC2_SCHMOD_PREEMPTION},
    {"SCHMOD_ADVRSV", 0, LC2_SCHMOD_ADVRSV},
    {"SCHMOD_PS", 0, LC2_SCHMOD_PS},
    {"SCHMOD_APS", 0, LC2_SCHMOD_APS},
    {"SCHMOD_CPUSET", 0, LC2_SCHMOD_CPUSET},
    {"GUARANTEE", 0, LC2_GUARANTEE},
    {"INTERNAL_TEST", 0, LC2_INTERNAL_TEST},
    {"LIVECONF", 0, LC2_LIVECONF},
    {"PERFTIME", 0, LC2_PERFTIME},
    {"XF_RESOURCE", 0, LC2_XF_RESOURCE},
    {"KRB", 0, LC2_KRB},
    {"VR", 0, LC2_VR},
    {"CGROUP", 0, LC2_CGROUP},
    {"TOPOLOGY", 0, LC2_TOPOLOGY},
    {"AFFINITY", 0, LC2_AFFINITY},
    {"NQX_WQ", 0, LC2_NQX_WQ},
    {"G_FAIR", 0, LC2_G_FAIR},
    {"HOST_POWER", 0, LC2_HOST_POWER},
    {"FANOUT", 0, LC2_FANOUT},
    {"OLAUNCH", 0, LC2_OLAUNCH},
    {"EAS", 0, LC2_EAS},
    {"DAS", 0, LC2_DAS},
    {"EST", 0, LC2_EST},
    {"JOBINFO_CACHE", 0, LC2_JOBINFO_CACHE},
    {"RC", 0, LC2_RC},
    {"DOCKER", 0, LC2_DOCKER},
    {"CONTAINER", 0, LC2_CONTAINER},
};

// A class word is "LC_<name>" (with a logClass bit) or "LC2_<name>"; the two
// spellings of a class set both its bit and its index.
bool applyClassWord(const char* word, unsigned* mask) {
    const char* name = nullptr;
    bool lc2 = false;
    if (strncmp(word, "LC2_", 4) == 0) {
        name = word + 4;
        lc2 = true;
    } else if (strncmp(word, "LC_", 3) == 0) {
        name = word + 3;
    } else {
        return false;
    }
    for (const ClassName& c : kClasses) {
        if (strcmp(c.name, name) == 0) {
            *mask |= c.bit;
            logClass2[c.index] = '1';
            return true;
        }
    }
    if (!lc2)
        return false;
    for (const ClassName& c : kClasses2Only) {
        if (strcmp(c.name, name) == 0) {
            logClass2[c.index] = '1';
            return true;
        }
    }
    return false;
}
}  // namespace

namespace {
// Plain pointers, constant-initialised: the daemon sets them through the
// messaging library as it starts.
const char* (*gLogHostName)() = nullptr;
void (*gLogClassListener)(unsigned mask) = nullptr;
}  // namespace

void setLogHostNameHook_(const char* (*hostName)()) {
    gLogHostName = hostName;
}

void setLogClassListener_(void (*listener)(unsigned mask)) {
    gLogClassListener = listener;
}

void setLogLineGate_(int (*gate)(int level, const char* fmt)) {
    gLogLineGate = gate;
}

const char* logLineName_() {
    return gLineName;
}

const char* logHostName_() {
    if (gLogHostName != nullptr)
        return gLogHostName();
    const char* virt = getenv("VIRTUAL_HOSTNAME");
    return virt != nullptr && *virt != '\0' ? virt : nullptr;
}

int getLogClass_(const char* classes, const char* level) {
    logClassBits = 0;
    logTimingLevel = 0;
    memset(logClass2Bytes, 0, sizeof logClass2Bytes);
    if (isIntString_(level))
        logTimingLevel = atoi(level);
    unsigned mask = 0;
    if (classes) {
        std::string copy(classes);
        char* cursor = copy.data();
        while (char* word = readNextWord_(&cursor))
            applyClassWord(word, &mask);
    }
    logClassBits = mask;
    if (gLogClassListener != nullptr)
        gLogClassListener(mask);
    return 0;
}

void setLogClassMask(unsigned mask) {
    logClassBits = mask;
}

void setLogDebugLevel(int level) {
    logTimingLevel = level;
}

unsigned getLogClassMask_() {
    return logClass;
}

void setLogRotation_(int maxSizeMb, int maxFiles) {
    if (maxSizeMb > 0 && maxFiles > 0) {
        LogState& s = logState();
        s.maxSizeMb = maxSizeMb;
        s.maxFiles = maxFiles;
        if (isLogThreadEnabled_())
            setLogThreadRotation_(maxSizeMb, maxFiles);
    }
}

const char* cmdLineToString_(int argc, char** argv) {
    static char buf[128];
    std::string joined;
    for (int i = 0; i < argc && argv && argv[i]; i++) {
        if (i)
            joined += ' ';
        joined += argv[i];
    }
    snprintf(buf, sizeof buf, "%s", joined.c_str());
    return buf;
}

int auditLog_(int /*level*/, const char* /*fmt*/, const char* /*ident*/, ...) {
    return 0;
}

int getLogMask_() {
    return logState().mask;
}

void setLogMask_(int mask) {
    logState().mask = mask;
    setlogmask(mask & 0xFF);
}

int getLogState_() {
    return logState().state;
}
void setLogState_(int state) {
    logState().state = state;
}
const char* getLogPath_() {
    return logState().path.c_str();
}

void setLogPath_(const char* path) {
    std::lock_guard<std::recursive_mutex> guard(logState().lock);
    logState().path = path ? path : "";
}

void clearLogPath_() {
    std::lock_guard<std::recursive_mutex> guard(logState().lock);
    logState().path.clear();
}

void setLogVersion_(const char* version) {
    logState().version = version ? version : "3.4.0";
}

void getLogSettings_(char* path, int pathSize, char* shortIdent, int identSize, char* dir,
                     int dirSize, int* maxSizeMb, int* maxFiles) {
    LogState& s = logState();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (path && pathSize > 0)
        snprintf(path, static_cast<size_t>(pathSize), "%s", s.path.c_str());
    if (shortIdent && identSize > 0)
        snprintf(shortIdent, static_cast<size_t>(identSize), "%s", s.shortIdent.c_str());
    if (dir && dirSize > 0)
        snprintf(dir, static_cast<size_t>(dirSize), "%s", s.dir.c_str());
    if (maxSizeMb)
        *maxSizeMb = s.maxSizeMb;
    if (maxFiles)
        *maxFiles = s.maxFiles;
}

void closeSysLog_() {
    if (logState().state == LOG_STATE_NONE)
        closelog();
}

void resetLogFileMode_(int flag) {
    LogState& s = logState();
    if (flag != 1 || s.path.empty() || !(s.mask < 0xFF || s.mask > 0x7FF))
        return;
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    int fd = logOpenOwn(s.path);
    if (fd >= 0) {
        fchmod(fd, 0644);
        close(fd);
    }
    s.state = LOG_STATE_NONE;
}

void setLogFallbackDir_(const char* dir) {
    std::lock_guard<std::recursive_mutex> guard(logState().lock);
    logState().fallbackDir = dir ? dir : "";
}

void lockLogWriter_() {
    logState().lock.lock();
}

void unlockLogWriter_() {
    logState().lock.unlock();
}

void resetLogger_() {
    LogState& s = logState();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    gStderrEcho.store(-1);
    gEchoFold = EchoFold{};
    gCountFindings.store(false);
    gFindings.store(0);
    s.path.clear();
    s.perfPath.clear();
    s.queryPath.clear();
    s.dir.clear();
    s.ident.clear();
    s.shortIdent.clear();
    s.host.clear();
    s.fallbackDir.clear();
    s.mask = 0;
    s.state = LOG_STATE_NONE;
    s.version = "3.4.0";
    s.maxSizeMb = 0;
    s.maxFiles = 0;
    s.lastRotationCheck = 0;
    s.unusableSaid.clear();
    s.missingDirSaid.clear();
    s.fallbackSaid.clear();
    for (KeptLog& k : gKept)
        dropKeptLog(k);
    WriterState& w = writer();
    w.haveLastText = false;
    w.repeatCount = 0;
    w.lastWritten = 0;
    w.lastRepeat = 0;
    w.haveLastEvent = false;
    w.eventRepeatCount = 0;
    logClassBits = 0;
    logTimingLevel = 0;
    memset(logClass2Bytes, 0, sizeof logClass2Bytes);
}
