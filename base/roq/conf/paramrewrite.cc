// Rewrites of the parameter file and of an older host cache file.  Each
// builds the new text in memory and replaces the file in one rename.
#include "base/roq/conf/paramrewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/clstframe.h"
#include "base/roq/conf/startvars.h"
#include "util/filerewrite.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"

using namespace clstedit;

namespace {

const char* nz(const char* text) {
    return text ? text : "NULL";
}

// The parameter file's path.
std::string paramFilePath() {
    const char* dir = envDir;
    if (dir == nullptr || *dir == '\0')
        dir = nqParamValue(zebEnabled ? NQP_ZEB_CONFDIR : NQP_NQX_CONFDIR);
    const char* name = zebEnabled ? "zeb.conf" : "nqx.conf";
    if (dir == nullptr || *dir == '\0')
        return name;
    return std::string(dir) + "/" + name;
}

// The key a parameter-file line defines: from its first non-blank
// character up to its first "=" (blanks before it included), or the whole
// rest of the line.
std::string lineKey(const std::string& body) {
    size_t start = 0;
    while (start < body.size() && isBlankChar(static_cast<unsigned char>(body[start])))
        start++;
    size_t eq = body.find('=', start);
    return body.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
}

paramFileCheckFn paramFileCheck = nullptr;

// The line that sets key to value: a value of several words is quoted, so
// that the reader gives it back whole.  Whether it gives back exactly what
// was sent is judged after.
std::string settingLine(const char* key, const char* value) {
    const std::string v = value != nullptr ? value : "";
    const bool words =
        v.find_first_of(" \t") != std::string::npos && v.find('"') == std::string::npos;
    return std::string(key) + "=" + (words ? "\"" + v + "\"" : v) + "\n";
}

// What the start takes from the parameter file: the last value of each
// key the reader gives, less what the start drops (zeb.conf gives no NQX_
// key; nqx.conf no ZEB_ key but those the start keeps from it).
std::map<std::string, std::string> settingsAsStartReads(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::map<std::string, std::string> out;
    for (const auto& kv : pairs)
        if (zebEnabled || kv.first.compare(0, 4, "ZEB_") != 0 || isZebKeepParam_(kv.first.c_str()))
            out[kv.first] = kv.second;
    return out;
}

// A temporary file beside the parameter file, removed when it goes.
struct candidateFile {
    std::string path;
    ~candidateFile() {
        if (!path.empty())
            unlink(path.c_str());
    }
};

// The new text passes what the next start and a reconfiguration do with
// the file: the reader takes every line, every listed key reads back as the
// value sent, every other key as it read before, and the start's own check
// (when the caller asks for it and one was given) finds nothing.  Logs why
// not.
bool newTextPasses(const char* fn, const std::string& path, const std::string& text, int numVar,
                   char** nameList, char** valList, bool withStartCheck) {
    candidateFile cand;
    std::string templ = path + ".update.XXXXXX";
    const int fd = mkstemp(&templ[0]);
    if (fd < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "mkstemp", templ.c_str());
        return false;
    }
    cand.path = templ;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !written) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "fwrite");
        return false;
    }
    const char* skip = zebEnabled ? "NQX_" : nullptr;
    std::vector<std::pair<std::string, std::string>> before, after;
    (void)readParamFileSettings_(path.c_str(), skip, &before);
    if (readParamFileSettings_(cand.path.c_str(), skip, &after) != 0) {
        nq_logmsg(LOG_WARNING,
                  "%s: the update is refused: %s as it would be written is not read as "
                  "NAME=value settings.",
                  fn, path.c_str());
        return false;
    }
    std::map<std::string, std::string> want = settingsAsStartReads(before);
    for (int i = 0; i < numVar; i++)
        if (nameList[i] != nullptr && *nameList[i] != '\0')
            want[nameList[i]] = valList[i] != nullptr ? valList[i] : "";
    const std::map<std::string, std::string> got = settingsAsStartReads(after);
    for (const auto& kv : want) {
        auto it = got.find(kv.first);
        const std::string read = it != got.end() ? it->second : std::string("(not set)");
        if (it == got.end() || it->second != kv.second) {
            nq_logmsg(LOG_WARNING,
                      "%s: the update is refused: %s would read %s as <%.256s>, not <%.256s>.", fn,
                      path.c_str(), kv.first.c_str(), read.c_str(), kv.second.c_str());
            return false;
        }
    }
    for (const auto& kv : got)
        if (want.count(kv.first) == 0) {
            nq_logmsg(LOG_WARNING, "%s: the update is refused: %s would set %s, which it did not.",
                      fn, path.c_str(), kv.first.c_str());
            return false;
        }
    if (withStartCheck && paramFileCheck != nullptr &&
        paramFileCheck(cand.path.c_str(), path.c_str()) != 0) {
        nq_logmsg(LOG_WARNING,
                  "%s: the update is refused: %s as it would be written does not pass the "
                  "check of the next start.",
                  fn, path.c_str());
        return false;
    }
    return true;
}

}  // namespace

void setParamFileCheck(paramFileCheckFn check) {
    paramFileCheck = check;
}

namespace {

const char* const kUpgradeFn = "upgradeNqxConfFile";

// The update's new text, judged (withStartCheck: also by the start's check
// given by setParamFileCheck) in *update; 1, or 0 after logging.
int buildParamFileUpdate(int numVar, char** nameList, char** valList, bool withStartCheck,
                         paramFileUpdate* update) {
    const char* const kFn = kUpgradeFn;
    const bool trace = (logClass & LC_TRACE) != 0;
    // An empty list may come without its arrays (as the wire gives it).
    if (numVar < 0 || (numVar > 0 && (nameList == nullptr || valList == nullptr))) {
        if (trace)
            nq_logmsg(LOG_DEBUG, "%s: Invalid parameters. numVar - %d nameList - %p valList - %p",
                      kFn, numVar, static_cast<void*>(nameList), static_cast<void*>(valList));
        return 0;
    }
    for (int i = 0; i < numVar; i++) {
        if (trace)
            nq_logmsg(LOG_DEBUG1, "%s: i - %d nameList[] - '%s' valList[] - '%s'", kFn, i,
                      nz(nameList[i]), nz(valList[i]));
        // A key or value must never be able to add a line or hide one.
        const char* key = nameList[i];
        if ((key != nullptr && (hasBadChar(key) || strchr(key, '=') != nullptr)) ||
            (valList[i] != nullptr && hasBadChar(valList[i]))) {
            nq_logmsg(LOG_ERR, "%s: Invalid key or value at entry %d; refused.", kFn, i);
            return 0;
        }
    }

    std::string path = paramFilePath();
    struct stat st;
    // Without a directory there is no parameter file to change (never one
    // at the root).
    if (path[0] != '/' || stat(path.c_str(), &st) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", kFn, "stat", path.c_str());
        return 0;
    }
    if (st.st_size == 0) {
        nq_logmsg(LOG_ERR, "%s: %s %s", kFn, "invalid", path.c_str());
        return 0;
    }
    std::string text;
    if (readWholeFile(kFn, path.c_str(), &text, 0) != 0)
        return 0;

    std::vector<bool> done(static_cast<size_t>(numVar), false);
    bool nullReported = false;
    std::string result;
    for (const std::string& line : splitLines(text)) {
        if (isBlankLine(line)) {
            result += line;
            continue;
        }
        std::string key = lineKey(withoutLineEnd(line));
        bool replaced = false;
        for (int i = 0; i < numVar && !replaced; i++) {
            if (nameList[i] == nullptr || *nameList[i] == '\0') {
                if (trace && !nullReported)
                    nq_logmsg(LOG_DEBUG, "%s: detected null pointer. i - %d", kFn, i);
                nullReported = true;
                done[static_cast<size_t>(i)] = true;
                continue;
            }
            if (key == nameList[i]) {
                result += settingLine(nameList[i], valList[i]);
                done[static_cast<size_t>(i)] = true;
                replaced = true;
            }
        }
        if (!replaced)
            result += line;
    }
    for (int i = 0; i < numVar; i++) {
        if (done[static_cast<size_t>(i)] || nameList[i] == nullptr || *nameList[i] == '\0')
            continue;
        // A last line without a line end must not run into the new one.
        if (!result.empty() && result.back() != '\n')
            result += '\n';
        result += settingLine(nameList[i], valList[i]);
    }
    if (!newTextPasses(kFn, path, result, numVar, nameList, valList, withStartCheck))
        return 0;
    update->path = path;
    update->before = std::move(text);
    update->after = std::move(result);
    return 1;
}

}  // namespace

int prepareParamFileUpdate(int numVar, char** nameList, char** valList, paramFileUpdate* update) {
    return buildParamFileUpdate(numVar, nameList, valList, false, update);
}

int writeParamFileUpdate(const paramFileUpdate& update) {
    const char* const kFn = kUpgradeFn;
    // The new text was built from the file as it was then: a file changed
    // since would lose that change.
    std::string now;
    if (readWholeFile(kFn, update.path.c_str(), &now, 0) != 0)
        return 0;
    if (now != update.before) {
        nq_logmsg(LOG_WARNING,
                  "%s: the update is refused: %s changed while the update was checked.", kFn,
                  update.path.c_str());
        return 0;
    }
    if (rewriteFileSafely(kFn, update.path.c_str(), update.after, 1, nullptr) != 0)
        return 0;
    return 1;
}

int upgradeNqxConfFile(int numVar, char** nameList, char** valList) {
    paramFileUpdate update;
    if (buildParamFileUpdate(numVar, nameList, valList, true, &update) != 1)
        return 0;
    return writeParamFileUpdate(update);
}

int refreshCachedFileToNew(const char* path) {
    static const char* const kFn = "refreshCachedFileToNew";
    const bool trace = (logClass & LC_TRACE) != 0;
    if (path == nullptr)
        return -1;
    std::string text;
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (trace)
            nq_logmsg(LOG_DEBUG, "%s: cannot open %s", kFn, path);
        return -1;
    }
    close(in);
    if (readWholeFile(kFn, path, &text, 0) != 0)
        return 0;

    std::string result;
    bool header = false;
    for (const std::string& line : splitLines(text)) {
        if (!header) {
            if (isBlankLine(line))
                continue;
            result += withoutLineEnd(line) + "  JOINTIME\n";
            header = true;
        } else if (isBlankLine(line)) {
            // A blank line names no host; a "0" on it would make one.
            result += line;
        } else {
            result += withoutLineEnd(line) + "  0\n";
        }
    }
    // The same exclusive temporary file, flushes and rename as every other
    // rewrite: nobody can plant the temporary name, and a crash leaves the
    // old file or the new one whole.
    if (rewriteFileSafely(kFn, path, result, 1, nullptr) != 0)
        return 0;
    return 1;
}
