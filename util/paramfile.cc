// The parameter file reader.  A bad line never stops a read: the good lines
// around it still apply and the first bad line's code is reported at the
// end, so a site with one typo keeps its other settings and is told.
#include "util/paramfile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {

constexpr size_t kLineMax = 4095;  // a logical line must be shorter

struct ReaderState {
    char name[kLineMax];   // key of the last parsed line
    char value[kLineMax];  // value of the last parsed line
    bool nqxKnown = false;
    std::string nqxPath;
    bool zebKnown = false;
    std::string zebPath;
    roqConfFetchFn fetch = nullptr;
    void (*sleepSeconds)(int) = nullptr;
    std::string standInFor;             // a check reads standInText in this file's place
    std::string standInText;            // (both empty: none)
    std::string badPath;                // the file of the first line that did not parse
    int badLine = 0;                    // its line number, 0 for none
    int badCode = 0;                    // the library error of that line
    std::vector<std::string> repeated;  // keys given twice in a file, as said
};

ReaderState& reader() {
    static ReaderState state;
    return state;
}

// Keys whose value names a program the system runs or a directory that
// holds security files.  A reply over UDP is not proof enough to take them
// from the master.
bool isRemoteRefusedKey(const char* name) {
    static const char* const kRefused[] = {
        "NQX_SECUREDIR",       "ZEB_SECUREDIR",       "NQX_RSH",           "ZEB_RSH",
        "NQX_REMOTE_COPY_CMD", "ZEB_REMOTE_COPY_CMD", "NQX_EVENT_PROGRAM", "ZEB_EVENT_PROGRAM",
    };
    for (const char* k : kRefused)
        if (strcmp(k, name) == 0)
            return true;
    return false;
}

bool isSudoersPath(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* back = strrchr(path, '\\');
    const char* sep = (back && (!slash || back > slash)) ? back : slash;
    return sep != nullptr && strcmp(sep + 1, "nqx.sudoers") == 0;
}

bool isBlankChar(char c) {
    return c == ' ' || c == '\t';
}

// Applies one accepted line: every row of the key in both tables, when the
// key is in either.  False when a copy cannot be made.
bool applyLine(configParam* libTable, configParam* callerTable, const char* name,
               const char* value) {
    if (!isParamInTable_(name, libTable) && !isParamInTable_(name, callerTable))
        return true;
    return setParamInTable_(name, value, libTable) && setParamInTable_(name, value, callerTable);
}

// Network conditions of an open, which keep their own codes and messages.
bool isNetworkErrno(int err) {
    return err == ENETUNREACH || err == EHOSTUNREACH || err == ENETDOWN || err == EHOSTDOWN;
}

// "%s/name" when it fits within the limit of a parameter file path.
bool joinPath(const char* dir, const char* name, std::string* out) {
    std::string path = std::string(dir) + "/" + name;
    if (path.size() > PARAM_PATH_MAX)
        return false;
    *out = path;
    return true;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first candidate directory whose file exists, else the system root;
// candidates too long to name a parameter file are passed over.
int locateConf(const char* const* dirs, size_t count, const char* name, std::string* out) {
    std::string path;
    for (size_t i = 0; i < count; i++) {
        if (dirs[i] == nullptr || *dirs[i] == '\0')
            continue;
        if (joinPath(dirs[i], name, &path) && isFile(path)) {
            *out = path;
            return 0;
        }
    }
    if (!joinPath(getSystemRootDir(), name, out)) {
        nqerrno = NQE_NO_CONF_FILE;
        return -1;
    }
    return 0;
}

void defaultSleep(int seconds) {
    if (seconds > 0)
        sleep(static_cast<unsigned>(seconds));
}

}  // namespace

int parseParamLine_(const char* line, char** name, char** value) {
    ReaderState& r = reader();
    if (line == nullptr) {
        nqerrno = NQE_CONF_SYNTAX;
        return -1;
    }
    if (strlen(line) >= kLineMax) {
        nqerrno = NQE_BAD_ENV;
        return -1;
    }
    const char* p = line;
    while (isBlankChar(*p))
        p++;
    const char* wordEnd = p;
    while (*wordEnd && !isBlankChar(*wordEnd))
        wordEnd++;
    const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(wordEnd - p)));
    if (eq == nullptr) {
        nqerrno = NQE_CONF_SYNTAX;
        return -1;
    }
    size_t keyLen = static_cast<size_t>(eq - p);
    memcpy(r.name, p, keyLen);
    r.name[keyLen] = '\0';
    const char* rest = eq + 1;
    if (*rest == '\0') {
        r.value[0] = '\0';
    } else if (isBlankChar(*rest)) {
        nqerrno = NQE_CONF_SYNTAX;
        return -1;
    } else {
        std::unique_ptr<char, decltype(&free)> copy(putstr_(rest), &free);
        if (!copy) {
            nqerrno = NQE_NO_MEM;
            return -1;
        }
        char* cursor = copy.get();
        nqerrno = 0;
        char* item = getBracketedWord_(&cursor, '"', '"');
        if (item == nullptr) {
            if (nqerrno == 0)
                nqerrno = NQE_CONF_SYNTAX;
            return -1;
        }
        while (isBlankChar(*cursor))
            cursor++;
        if (*cursor != '\0') {
            nqerrno = NQE_CONF_SYNTAX;
            return -1;
        }
        snprintf(r.value, sizeof r.value, "%s", item);
    }
    if (name)
        *name = r.name;
    if (value)
        *value = r.value;
    return 0;
}

namespace {

// The line loop of both readers: next gives the following non-blank line
// (null at the end), use applies one parsed line and returns false only
// when memory runs out.  A line that does not parse is passed over and the
// first such line's code is set at the end.
template <typename Next, typename Use>
int eachParamLine(Next next, Use use, int* firstBadLine = nullptr) {
    int firstError = 0;
    int lineNum = 0;
    for (;;) {
        nqerrno = 0;
        char* line = next(&lineNum);
        if (line == nullptr) {
            if (nqerrno == NQE_NO_MEM)
                return -1;
            break;
        }
        char* name = nullptr;
        char* value = nullptr;
        if (parseParamLine_(line, &name, &value) != 0) {
            if (nqerrno == NQE_NO_MEM)
                return -1;
            if (firstError == 0) {
                firstError = nqerrno;
                if (firstBadLine != nullptr)
                    *firstBadLine = lineNum;
            }
            continue;
        }
        if (!use(name, value)) {
            nqerrno = NQE_NO_MEM;
            return -1;
        }
    }
    if (firstError) {
        nqerrno = firstError;
        return -1;
    }
    return 0;
}

}  // namespace

namespace {

// The file a read of path opens: the stand-in's text for the file it
// stands in for (the same file, however named), else path itself.
const char* fileToOpen(const char* path) {
    const ReaderState& r = reader();
    if (r.standInFor.empty())
        return path;
    char* resolved = realpath(path, nullptr);
    const bool same = resolved != nullptr && r.standInFor == resolved;
    free(resolved);
    return same ? r.standInText.c_str() : path;
}

// Opens one parameter file for reading as both readers do: a regular
// file, a sudoers file only root's; then hands each good line to use (keys
// beginning with skip passed over).  0, or -1 with nqerrno as
// readfileconfenv; *badLine gets the first bad line's number.
template <typename Use>
int readParamFileLines(const char* path, const char* skip, Use use, int* badLine) {
    static const char fname[] = "readfileconfenv";
    if (path == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    bool sudoers = isSudoersPath(path);
    int fd = -1;
    if (strlen(path) > PARAM_PATH_MAX) {
        errno = ENAMETOOLONG;
    } else {
        // Non-blocking so that a pipe in the file's place cannot hang the
        // start; anything but a regular file is refused below.
        fd = open(fileToOpen(path), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) {
        int err = errno;
        if (isNetworkErrno(err)) {
            nq_logmsg(LOG_ERR,
                      sudoers ? "%s: The network location cannot be reached: %s"
                              : "%s: The network location cannot be reached. <%s>",
                      fname, path);
            nqerrno = NQE_NET_UNREACHABLE;
        } else {
            nqerrno = sudoers ? NQE_SUDOERS_OPEN : NQE_NO_CONF_FILE;
        }
        errno = err;
        return -1;
    }
    struct stat st;
    bool statOk = fstat(fd, &st) == 0;
    if (!statOk || !S_ISREG(st.st_mode)) {
        int err = !statOk ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        nqerrno = sudoers ? NQE_SUDOERS_OPEN : NQE_NO_CONF_FILE;
        errno = err;
        return -1;
    }
    if (sudoers && (st.st_uid != 0 || (st.st_mode & 077) != 0)) {
        // The file names who may start daemons and what runs as root: only
        // root may own it, and nobody else may read or change it.
        close(fd);
        nq_logmsg(
            LOG_ERR, "%s: %s must be owned by root and accessible by root only (uid %d, mode %03o)",
            fname, path, static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 0777));
        nqerrno = NQE_SUDOERS_ROOT;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) {
        close(fd);
        nqerrno = sudoers ? NQE_SUDOERS_OPEN : NQE_NO_CONF_FILE;
        return -1;
    }
    std::unique_ptr<FILE, decltype(&fclose)> file(fp, &fclose);
    skipByteOrderMark_(fp);

    size_t skipLen = skip ? strlen(skip) : 0;
    // A key given twice takes the later line's value: both lines are named
    // (once per file and key), as the operator may have meant the first.
    int current = 0;
    std::map<std::string, std::pair<int, std::string>> seen;
    return eachParamLine(
        [&](int* lineNum) {
            char* line = readNonBlankLine_(fp, lineNum, 1);
            current = *lineNum;
            return line;
        },
        [&](const char* name, const char* value) {
            if (skipLen && strncmp(name, skip, skipLen) == 0)
                return true;
            auto at = seen.find(name);
            if (at != seen.end()) {
                std::string text = std::string(fname) + ": " + name + " is given twice in " + path +
                                   ": line " + std::to_string(at->second.first) + " (" + name +
                                   "=" + at->second.second + ") and line " +
                                   std::to_string(current) + " (" + name + "=" + value +
                                   "); the later one counts: remove the line that does not";
                std::vector<std::string>& said = reader().repeated;
                if (std::find(said.begin(), said.end(), text) == said.end() && said.size() < 100)
                    said.push_back(text);
            }
            seen[name] = {current, value};
            return use(name, value);
        },
        badLine);
}

}  // namespace

int readfileconfenv(configParam* libTable, configParam* callerTable, const char* path,
                    const char* skip) {
    int badLine = 0;
    int rc = readParamFileLines(
        path, skip,
        [&](const char* name, const char* value) {
            return applyLine(libTable, callerTable, name, value);
        },
        &badLine);
    if (badLine > 0 && reader().badLine == 0) {
        reader().badPath = path;
        reader().badLine = badLine;
        reader().badCode = nqerrno;
    }
    return rc;
}

int readParamFileSettings_(const char* path, const char* skip,
                           std::vector<std::pair<std::string, std::string>>* settings) {
    settings->clear();
    int badLine = 0;
    return readParamFileLines(
        path, skip,
        [&](const char* name, const char* value) {
            settings->emplace_back(name, value);
            return true;
        },
        &badLine);
}

int setParamFileStandIn_(const char* forPath, const char* textPath) {
    ReaderState& r = reader();
    r.standInFor.clear();
    r.standInText.clear();
    if (forPath == nullptr || textPath == nullptr)
        return 0;
    char* resolved = realpath(forPath, nullptr);
    if (resolved == nullptr)
        return -1;
    r.standInFor = resolved;
    free(resolved);
    r.standInText = textPath;
    return 0;
}

int getConfBadLine_(std::string* path, int* code) {
    ReaderState& r = reader();
    if (r.badLine == 0)
        return 0;
    if (path != nullptr)
        *path = r.badPath;
    if (code != nullptr)
        *code = r.badCode;
    return r.badLine;
}

const std::vector<std::string>& paramFileRepeatedKeys_() {
    return reader().repeated;
}

void clearConfBadLine_() {
    reader().badPath.clear();
    reader().badLine = 0;
    reader().badCode = 0;
}

int getNqxConfPath_(const char* dir, std::string* path) {
    ReaderState& r = reader();
    if (!r.nqxKnown) {
        const char* dirs[] = {getenv("NQX_ENVDIR"), dir};
        if (locateConf(dirs, 2, "nqx.conf", &r.nqxPath) != 0)
            return -1;
        r.nqxKnown = true;
    }
    if (path)
        *path = r.nqxPath;
    return 0;
}

int getZebConfPath_(const char* dir, std::string* path) {
    ReaderState& r = reader();
    if (!r.zebKnown) {
        const char* dirs[] = {getenv("ZEB_ENVDIR"), getenv("ZEB_CONFDIR"),
                              nqParamValue(NQP_NQX_ZEB_ENVDIR), dir};
        if (locateConf(dirs, 4, "zeb.conf", &r.zebPath) != 0)
            return -1;
        r.zebKnown = true;
    }
    if (path)
        *path = r.zebPath;
    return 0;
}

void resetConfPaths_() {
    ReaderState& r = reader();
    r.nqxKnown = r.zebKnown = false;
    r.nqxPath.clear();
    r.zebPath.clear();
    r.standInFor.clear();
    r.standInText.clear();
    r.repeated.clear();
    clearConfBadLine_();
}

namespace {
// The client request path's fetch, which initenv_ registers (msg/initenv.cc).
roqConfFetchFn gDefaultFetch = nullptr;
}  // namespace

void setRoqConfDefaultFetch_(roqConfFetchFn fetch) {
    gDefaultFetch = fetch;
}

namespace {
roqConfExplainFn gDefaultExplain = nullptr;
}  // namespace

void setRoqConfDefaultExplain_(roqConfExplainFn explain) {
    gDefaultExplain = explain;
}

void setRoqConfFetch_(roqConfFetchFn fetch, void (*sleepSeconds)(int)) {
    reader().fetch = fetch;
    reader().sleepSeconds = sleepSeconds;
}

int readroqconfenv(configParam* libTable, configParam* callerTable) {
    static const char fname[] = "readroqconfenv";
    ReaderState& r = reader();
    int unreachable = isZebDaemonMode_() ? NQE_ZEB_MASTER_LIST_CONF : NQE_SERVER_HOSTS_CONF;
    auto nonEmpty = [](int row) {
        const char* v = nqParamValue(row);
        return v && *v;
    };
    if (!nonEmpty(NQP_NQX_MASTER_LIST) && !nonEmpty(NQP_ZEB_MASTER_LIST) &&
        !nonEmpty(NQP_NQX_SERVER_HOSTS)) {
        nqerrno = unreachable;
        return -1;
    }
    roqConfFetchFn fetch = r.fetch ? r.fetch : gDefaultFetch;
    if (fetch == nullptr) {
        nqerrno = unreachable;
        return -1;
    }
    void (*nap)(int) = r.sleepSeconds ? r.sleepSeconds : defaultSleep;
    const char* fileName = zebEnabled ? "zeb.conf" : "nqx.conf";

    std::string content;
    int rc = fetch(fileName, 0, &content);

    // The retry limit: the ZEB_ key wins in zeb mode, the NQX_ key otherwise.
    if (zebEnabled)
        mirrorParam_(&nqParams[NQP_NQX_GETCONF_MAX].value, &nqParams[NQP_ZEB_GETCONF_MAX].value);
    else
        mirrorParam_(&nqParams[NQP_ZEB_GETCONF_MAX].value, &nqParams[NQP_NQX_GETCONF_MAX].value);
    const char* maxText = nqParamValue(NQP_NQX_GETCONF_MAX);
    int limit = maxText ? atoi(maxText) : 0;
    setConfRetryLimit_(limit >= 1 ? limit : 6);

    const char* tcpText = nqParamValue(NQP_NQX_CALL_ROQ_WITH_TCP);
    bool tcp = tcpText && strcasecmp(tcpText, "y") == 0;
    // Whom the host waits for, and for what: the operator sees a start
    // that seems to hang otherwise.
    const char* prefix = zebEnabled ? "ZEB" : "NQX";
    const bool byServers = nonEmpty(NQP_NQX_SERVER_HOSTS);
    const std::string listKey =
        byServers ? "NQX_SERVER_HOSTS" : std::string(prefix) + "_MASTER_LIST";
    const char* listText = byServers                       ? nqParamValue(NQP_NQX_SERVER_HOSTS)
                           : nonEmpty(NQP_NQX_MASTER_LIST) ? nqParamValue(NQP_NQX_MASTER_LIST)
                                                           : nqParamValue(NQP_ZEB_MASTER_LIST);
    std::string local;
    if (getNqxConfPath_(nullptr, &local) != 0)
        local = "nqx.conf";
    if (rc != 0)
        nq_logmsg(LOG_WARNING,
                  "%s: %s_GET_CONF=ROQ: waiting for the master's parameter file %s from the hosts "
                  "of %s=\"%s\" (%s or the environment): %d more tries, 10 seconds apart "
                  "(%s_GETCONF_MAX)",
                  fname, prefix, fileName, listKey.c_str(), listText ? listText : "", local.c_str(),
                  getConfRetryLimit_(), prefix);
    for (int retry = 1; rc != 0; retry++) {
        if (retry > getConfRetryLimit_()) {
            const std::string why =
                !r.fetch && gDefaultExplain != nullptr ? gDefaultExplain() : std::string();
            nq_logmsg(LOG_ERR,
                      "%s: no host of %s=\"%s\" (%s or the environment) gave the master's "
                      "parameter file %s after %d tries%s%s. Name the master candidates there "
                      "by names of the cluster's hosts file or of the resolver, or by their "
                      "addresses, separated by blanks, and start the master.",
                      fname, listKey.c_str(), listText ? listText : "", local.c_str(), fileName,
                      getConfRetryLimit_() + 1, why.empty() ? "" : ": ", why.c_str());
            nqerrno = unreachable;
            return -1;
        }
        if (logClass & (LC_TRACE | LC_COMM))
            nq_logmsg(LOG_DEBUG,
                      "readroqconfenv: fails to get conf from master: retry in 10 seconds");
        nap(10);
        content.clear();
        rc = fetch(fileName, retry >= 2 && tcp ? 1 : 0, &content);
    }
    if (content.empty()) {
        nqerrno = NQE_INTERNAL;
        return -1;
    }

    std::unique_ptr<char, decltype(&free)> text(putstr_(content.c_str()), &free);
    if (!text) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    // The master's file as it is on its disk: a byte-order mark in front
    // of it is read past there, and so here.
    char* cursor = text.get();
    if (strncmp(cursor, "\xEF\xBB\xBF", 3) == 0)
        cursor += 3;
    int rcLines = eachParamLine(
        [&](int* lineNum) { return readNonBlankLineStr_(&cursor, lineNum, 1); },
        [&](const char* name, const char* value) {
            if (strcmp(name, "NQX_ENABLE_ZEB") == 0 && strcasecmp(value, "N") == 0)
                setMasterZebEnabled_(0);
            if (isRemoteRefusedKey(name)) {
                nq_logmsg(LOG_WARNING, "%s: %s from the master's parameter file ignored", fname,
                          name);
                return true;
            }
            return putParamInTable_(name, value, libTable, 0) &&
                   putParamInTable_(name, value, callerTable, 0);
        });
    if (rcLines != 0)
        return -1;
    int master = getMasterZebEnabled_();
    if (master != (zebEnabled ? 1 : 0)) {
        nq_logmsg(LOG_ERR,
                  "readroqconfenv(): The administrator has %s ZEB for this cluster. You cannot %s "
                  "ZEB on a compute host only. Modify NQX_ENABLE_ZEB in nqx.conf on this host to "
                  "match what is set on the master host for this cluster (NQX_ENABLE_ZEB=%s).",
                  master ? "enabled" : "disabled", zebEnabled ? "enable" : "disable",
                  master ? "Y" : "N");
        return -1;
    }
    return 0;
}
