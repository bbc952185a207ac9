// The static external load programs.
//
// What a program prints is untrusted: an over-long token keeps its first
// 4094 characters and never spills into the next one, a token split across
// reads is joined, each program has its own read buffer (one program's
// extra output is never read as the next one's count), and a path that
// would not fit the 255 characters the names are kept in is skipped rather
// than cut.
#include "base/roq/load/esroq.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/loadvector.h"
#include "nt/proc.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/params.h"

extern char** environ;

namespace {

constexpr size_t kTokenMax = 4094;
constexpr size_t kPathMax = 255;
constexpr long long kCountMax = 2147483646;

bool staticEroqRan = false;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

const char* dirParam(int roqRow, int nqRow) {
    const char* v = roqParams[roqRow].value;
    if (v == nullptr || *v == '\0')
        v = nqParamValue(nqRow);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

bool sameDirectory(const char* a, const char* b) {
    if (strcmp(a, b) == 0)
        return true;
    char ra[PATH_MAX], rb[PATH_MAX];
    return realpath(a, ra) != nullptr && realpath(b, rb) != nullptr && strcmp(ra, rb) == 0;
}

bool wholeCount(const std::string& text, long long* n) {
    if (text.empty() || text.size() > 12)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    *n = strtoll(text.c_str(), nullptr, 10);
    return *n <= kCountMax;
}

// Reads one program's report into pairs.
void readProgram(const char* path, const int64_t* deadline, esroqPipe* pipe,
                 std::vector<std::pair<std::string, std::string>>* pairs) {
    static const char fname[] = "doStaticEroqDir()";
    std::string count;
    if (readFromEsroq(path, deadline, &count, pipe) != 1)
        return;
    long long n = 0;
    if (!wholeCount(count, &n)) {
        nq_logmsg(LOG_WARNING,
                  "%s: The external static ROQ program <%s> returned an invalid number of "
                  "resource pairs <%s>. The resource pairs returned by this program will not be "
                  "available.",
                  fname, path, count.c_str());
        return;
    }
    for (long long i = 0; i < n; i++) {
        std::string name, value;
        if (readFromEsroq(path, deadline, &name, pipe) != 1 ||
            readFromEsroq(path, deadline, &value, pipe) != 1)
            return;
        const int k = findResTableNo(name.c_str());
        if (k < 0) {
            nq_logmsg(LOG_WARNING,
                      "%s: The external static ROQ program <%s> is reporting an undefined "
                      "resource <%s>. The resource will be ignored.",
                      fname, path, name.c_str());
            continue;
        }
        const resourceDef& d = allInfo.resTable[k];
        if ((d.flags & (RESF_BUILTIN | RESF_DYNAMIC)) ||
            (d.valueType != RES_NUMERIC && d.valueType != RES_STRING)) {
            nq_logmsg(LOG_WARNING,
                      "%s: The external static ROQ program <%s> reported a resource <%s> that is "
                      "not a user-defined, static, numeric or string resource. Only "
                      "user-defined, static, numeric or string resources can be set with a "
                      "external static ROQ program. The reported value for the resource <%s> "
                      "will not be used.",
                      fname, path, name.c_str(), name.c_str());
            continue;
        }
        pairs->emplace_back(name, value);
    }
}

}  // namespace

int doStaticEroq() {
    static const char fname[] = "doStaticEroq()";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "Entering %s...", fname);
    if (staticEroqRan)
        return 0;
    staticEroqRan = true;
    const char* zebDir = dirParam(RQP_ZEB_SERVERDIR, NQP_ZEB_SERVERDIR);
    const char* nqxDir = dirParam(RQP_NQX_SERVERDIR, NQP_NQX_SERVERDIR);
    if (zebDir != nullptr && nqxDir != nullptr && sameDirectory(zebDir, nqxDir))
        nqxDir = nullptr;
    const int64_t deadline = pfMonoMs() + static_cast<int64_t>(esroqTimeout) * 1000;
    if (zebDir != nullptr)
        doStaticEroqDir(zebDir, deadline);
    if (nqxDir != nullptr) {
        if (pfMonoMs() < deadline)
            doStaticEroqDir(nqxDir, deadline);
        else
            nq_logmsg(LOG_WARNING,
                      "%s: Static EROQ timeout has already expired, skipping programs in "
                      "directory <%s>.",
                      fname, nqxDir);
    }
    return 0;
}

int doStaticEroqDir(const char* directory, int64_t deadlineMs) {
    static const char fname[] = "doStaticEroqDir()";
    DIR* d = directory != nullptr ? opendir(directory) : nullptr;
    if (d == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "opendir");
        return -1;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, 6, "esroq.") == 0)
            names.push_back(name);
    }
    closedir(d);
    // Name order, as the directory listings the programs were written for
    // give them.
    std::sort(names.begin(), names.end());

    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& name : names) {
        const size_t dot = name.rfind('.');
        const std::string ext = name.substr(dot);
        if (ext != ".exe" && ext != ".sh" && ext != ".bat" && ext != ".cmd")
            continue;
        const std::string path = std::string(directory) + "/" + name;
        if (ext == ".bat" || ext == ".cmd") {
            nq_logmsg(LOG_WARNING,
                      "%s: The external static ROQ program <%s> needs a command interpreter "
                      "this system does not have.  Skipping",
                      fname, path.c_str());
            continue;
        }
        if (path.size() > kPathMax) {
            nq_logmsg(LOG_WARNING,
                      "%s: The path of the external static ROQ program <%s> is longer than %d "
                      "characters.  Skipping",
                      fname, path.c_str(), static_cast<int>(kPathMax));
            continue;
        }
        if (pfMonoMs() >= deadlineMs) {
            nq_logmsg(LOG_ERR,
                      "%s: The external static ROQ timeout has already expired, the program <%s> "
                      "will not be run.",
                      fname, path.c_str());
            continue;
        }
        esroqPipe pipe;
        if (pipe_popen(path.c_str(), "r", &pipe, ext == ".sh" ? 1 : 0) != 0) {
            nq_logmsg(LOG_WARNING,
                      "%s: The external static ROQ program <%s> can not be executed.  Skipping",
                      fname, path.c_str());
            continue;
        }
        readProgram(path.c_str(), &deadlineMs, &pipe, &pairs);
        pipe_pclose(&pipe);
    }
    if (!pairs.empty()) {
        std::vector<resourcePair> array;
        for (auto& p : pairs)
            array.push_back({&p.first[0], &p.second[0]});
        updateStaticResPairs(myHostPtr, static_cast<int>(array.size()), array.data());
    }
    return 0;
}

int pipe_popen(const char* path, const char* mode, esroqPipe* pipe, int script) {
    static const char fname[] = "pipe_popen()";
    if (path == nullptr || pipe == nullptr || mode == nullptr || mode[0] != 'r')
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "pipe");
        return -1;
    }
    std::string sh = "/bin/sh", file = path;
    std::vector<char*> argv;
    if (script)
        argv.push_back(&sh[0]);
    argv.push_back(&file[0]);
    argv.push_back(nullptr);
    int flags[1] = {PROC_STDOUT};
    procStdHandles std = {};
    std.count = 1;
    std.flags = flags;
    std.handles = &fds[1];
    std.niceValue = -1;
    childProc child;
    // Its own process group stands for the job.
    const int cc = procStart_(argv.data(), environ, PROC_NEW_GROUP, &std, &child);
    close(fds[1]);
    if (cc != 0) {
        nq_logmsg(LOG_ERR, "%s: procStart_ failed cc=%d error=%d: %m", fname, cc, errno);
        close(fds[0]);
        return -1;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    *pipe = esroqPipe();
    pipe->pid = static_cast<pid_t>(child.pid);
    pipe->fd = fds[0];
    return 0;
}

int pipe_selectAndScan(const int64_t* deadlineMs, std::string* token, esroqPipe* pipe) {
    static const char fname[] = "pipe_selectAndScan()";
    if (pipe == nullptr || token == nullptr || pipe->fd < 0)
        return -1;
    for (;;) {
        while (pipe->cursor < pipe->block.size()) {
            const char c = pipe->block[pipe->cursor++];
            if (isBlank(c)) {
                if (!pipe->inToken)
                    continue;
                *token = pipe->partial;
                pipe->partial.clear();
                pipe->inToken = false;
                return 1;
            }
            pipe->inToken = true;
            if (pipe->partial.size() < kTokenMax)
                pipe->partial.push_back(c);
        }
        pipe->block.clear();
        pipe->cursor = 0;
        if (pipe->eof) {
            if (!pipe->inToken)
                return -1;
            *token = pipe->partial;
            pipe->partial.clear();
            pipe->inToken = false;
            return 1;
        }
        char chunk[4095];
        const ssize_t n = read(pipe->fd, chunk, sizeof chunk);
        if (n > 0) {
            pipe->block.assign(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            pipe->eof = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            nq_logmsg(LOG_ERR, "%s: ReadFile failed code = %d", fname, errno);
            return -1;
        }
        const int64_t left = (deadlineMs != nullptr ? *deadlineMs : 0) - pfMonoMs();
        if (left <= 0)
            return 0;
        struct pollfd p = {pipe->fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (r == 0)
            return 0;
        if (r < 0 && errno != EINTR) {
            nq_logmsg(LOG_ERR, "%s: WaitForSingleObject failed code = %d", fname, errno);
            return -1;
        }
    }
}

int pipe_pclose(esroqPipe* pipe) {
    if (pipe == nullptr || pipe->fd < 0)
        return -1;
    close(pipe->fd);
    pipe->fd = -1;
    if (pipe->pid > 0) {
        if (kill(-pipe->pid, SIGKILL) != 0 && errno != ESRCH)
            nq_logmsg(LOG_ERR, "%s: TerminateJobObject failed for %s pid=%d code=%d", "pipe_pclose",
                      "static eroq", static_cast<int>(pipe->pid), errno);
        int status = 0;
        (void)procWaitChld_(pipe->pid, &status, nullptr, 0);
    }
    pipe->pid = -1;
    return 0;
}

int readFromEsroq(const char* path, const int64_t* deadlineMs, std::string* token,
                  esroqPipe* pipe) {
    static const char fname[] = "readFromEsroq()";
    const int rc = pipe_selectAndScan(deadlineMs, token, pipe);
    if (rc == 0)
        nq_logmsg(LOG_WARNING,
                  "%s: The external static ROQ program time-out expired before the program <%s> "
                  "responded. The resources it reports will not be available.",
                  fname, path);
    else if (rc < 0)
        nq_logmsg(LOG_WARNING, "%s: Error reading from external static ROQ program <%s>", fname,
                  path);
    return rc;
}

void resetStaticEroq_() {
    staticEroqRan = false;
}
