// The cluster file edits' common ground: file names and the choice of the
// configuration directory, the start and end steps around the working
// copy, and the read-edit-write frame of the line edits.
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <initializer_list>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clstframe.h"
#include "util/filerewrite.h"
#include "util/logger.h"
#include "util/params.h"

namespace clstedit {

int pairPaths(int pair, const char* clusterName, clusterPaths* out) {
    const char* dir = nqParamValue(pair == 0 ? NQP_ZEB_CONFDIR : NQP_NQX_CONFDIR);
    if (dir == nullptr || *dir == '\0')
        return 0;
    std::string base = std::string(pair == 0 ? "zeb" : "nqx") + ".cluster." + clusterName;
    out->cluster = std::string(dir) + "/" + base;
    out->working = std::string(dir) + "/." + base;
    out->backup = out->working + ".bak";
    return 1;
}

int isSafeClusterName(const char* name) {
    if (name == nullptr || *name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    for (const char* p = name; *p; p++)
        if (*p == '/' || isBlankChar(static_cast<unsigned char>(*p)) ||
            iscntrl(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

namespace {

const std::string& pathOf(const clusterPaths& paths, targetKind kind) {
    return kind == TARGET_CLUSTER ? paths.cluster : paths.working;
}

// A working copy or backup must be a plain file with one name: anything
// else (a directory, a link, a second hard link) would let the edit write
// somewhere it must not.
int isPlainSingleFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

int readTarget(const char* caller, const char* clusterName, targetKind kind, std::string* path,
               std::string* text) {
    std::string tried;
    for (int pair = 0; pair < 2; pair++) {
        clusterPaths paths;
        if (!pairPaths(pair, clusterName, &paths))
            continue;
        const std::string& p = pathOf(paths, kind);
        tried = p;
        struct stat st;
        int rc = kind == TARGET_CLUSTER ? statPendingFile(p.c_str(), &st, 0)
                                        : statPendingFile(p.c_str(), &st, 1);
        if (rc != 0)
            continue;
        if (kind == TARGET_WORKING && !isPlainSingleFile(st)) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, "stat", p.c_str());
            return -1;
        }
        if (st.st_size == 0) {
            nq_logmsg(LOG_ERR, "%s: %s %s", caller, "invalid", p.c_str());
            return -1;
        }
        *path = p;
        return readWholeFile(caller, p.c_str(), text, kind == TARGET_WORKING);
    }
    nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, "stat", tried.c_str());
    return -1;
}

int writeTarget(const char* caller, const std::string& path, targetKind kind,
                const std::string& oldText, const std::string& newText) {
    if (newText == oldText)
        return 0;
    return rewriteFileSafely(caller, path.c_str(), newText, kind == TARGET_CLUSTER, nullptr);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

int isBlankChar(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int isBlankLine(const std::string& line) {
    for (char c : line)
        if (!isBlankChar(static_cast<unsigned char>(c)))
            return 0;
    return 1;
}

int isCommentLine(const std::string& line) {
    for (char c : line) {
        if (isBlankChar(static_cast<unsigned char>(c)))
            continue;
        return c == '#';
    }
    return 0;
}

std::string firstWord(const std::string& line, size_t* after) {
    size_t i = 0;
    while (i < line.size() && isBlankChar(static_cast<unsigned char>(line[i])))
        i++;
    size_t start = i;
    while (i < line.size() && !isBlankChar(static_cast<unsigned char>(line[i])))
        i++;
    if (after)
        *after = i;
    return line.substr(start, i - start);
}

int isBeginOf(const std::string& line, const char* section) {
    size_t after;
    if (strcasecmp(firstWord(line, &after).c_str(), "begin") != 0)
        return 0;
    return strcasecmp(firstWord(line.substr(after), nullptr).c_str(), section) == 0;
}

int isEndLine(const std::string& line) {
    return strcasecmp(firstWord(line, nullptr).c_str(), "end") == 0;
}

std::string lineEnd(const std::string& line) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
        return "\r\n";
    if (!line.empty() && line.back() == '\n')
        return "\n";
    return "";
}

std::string withoutLineEnd(const std::string& line) {
    return line.substr(0, line.size() - lineEnd(line).size());
}

int hasBadChar(const char* text) {
    for (const char* p = text; *p; p++)
        if (*p == '#' || iscntrl(static_cast<unsigned char>(*p)))
            return 1;
    return 0;
}

int isPlainWord(const char* text) {
    if (text == nullptr || *text == '\0' || hasBadChar(text))
        return 0;
    for (const char* p = text; *p; p++)
        if (*p == ' ' || *p == '(' || *p == ')')
            return 0;
    return 1;
}

int columnValue(const char* text, std::string* out) {
    if (hasBadChar(text))
        return 0;
    if (isPlainWord(text)) {
        *out = text;
        return 1;
    }
    std::string inner = text;
    size_t len = inner.size();
    if (len >= 2 && inner[0] == '(' && inner[len - 1] == ')')
        inner = inner.substr(1, len - 2);
    if (inner.find_first_of("()") != std::string::npos)
        return 0;
    *out = "(" + inner + ")";
    return 1;
}

int traceOn() {
    return (logClass & LC_TRACE) != 0;
}

}  // namespace clstedit

using namespace clstedit;

int beginClusterFileChange(const char* clusterName) {
    static const char* const kFn = "beginClusterFileChange";
    if (!isSafeClusterName(clusterName)) {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: Invalid parameter. cluster name = %s ", kFn,
                      clusterName ? clusterName : "NULL");
        return 0;
    }
    clusterPaths paths;
    struct stat st;
    bool found = false;
    std::string tried;
    for (int pair = 0; pair < 2 && !found; pair++) {
        if (!pairPaths(pair, clusterName, &paths))
            continue;
        tried = paths.cluster;
        found = statPendingFile(paths.cluster.c_str(), &st, 0) == 0;
    }
    if (!found) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", kFn, "stat", tried.c_str());
        return 0;
    }
    if (st.st_size == 0) {
        nq_logmsg(LOG_ERR, "%s: %s %s", kFn, "invalid", paths.cluster.c_str());
        return 0;
    }
    for (const std::string* p : {&paths.working, &paths.backup}) {
        struct stat copy;
        if (statPendingFile(p->c_str(), &copy, 1) == 0 && !isPlainSingleFile(copy)) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", kFn, "stat", p->c_str());
            return 0;
        }
    }
    std::string text;
    if (readWholeFile(kFn, paths.cluster.c_str(), &text, 0) != 0)
        return 0;
    if (rewriteFileSafely(kFn, paths.working.c_str(), text, 0, &st) != 0)
        return 0;
    if (rewriteFileSafely(kFn, paths.backup.c_str(), text, 0, &st) != 0)
        return 0;
    return 1;
}

int endClusterFileChange(const char* clusterName) {
    static const char* const kFn = "endClusterFileChange";
    if (!isSafeClusterName(clusterName)) {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: Invalid parameter. cluster name = %s ", kFn,
                      clusterName ? clusterName : "NULL");
        return 0;
    }
    std::string workingPath, text;
    if (readTarget(kFn, clusterName, TARGET_WORKING, &workingPath, &text) != 0)
        return 0;
    // The cluster file is the working copy's name without its leading dot.
    size_t slash = workingPath.rfind('/');
    std::string clusterPath = workingPath.substr(0, slash + 1) + workingPath.substr(slash + 2);
    if (rewriteFileSafely(kFn, clusterPath.c_str(), text, 1, nullptr) != 0)
        return 0;
    return 1;
}
