// The ResourceMap-section edits of the cluster file's working copy: a
// joining dynamic host's shared-resource entry is added to its resource's
// line, and a leaving host is cut out of every location that names it.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clstframe.h"
#include "base/roq/conf/clusterrec.h"
#include "util/logger.h"

using namespace clstedit;

namespace {

int isNameChar(int c) {
    return isalnum(c) || c == '-' || c == '_' || c == '.';
}

// The first place where word stands in text as a whole word, or npos.
size_t findWholeWord(const std::string& text, const std::string& word) {
    if (word.empty())
        return std::string::npos;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool startOk = at == 0 || !isNameChar(static_cast<unsigned char>(text[at - 1]));
        size_t end = at + word.size();
        bool endOk = end >= text.size() || !isNameChar(static_cast<unsigned char>(text[end]));
        if (startOk && endOk)
            return at;
    }
    return std::string::npos;
}

// A line that belongs to the section's frame rather than to a resource.
int isFrameLine(const std::string& line) {
    return line.find("RESOURCENAME") != std::string::npos ||
           line.find("ResourceMap") != std::string::npos;
}

enum walkState { WS_NONE, WS_VALUE, WS_BRACKET, WS_VALUE_BRACKET, WS_OTHER_HOST };

// findHostFromRsrcmapStr, also giving where the name stands.
int classifyHost(const std::string& loc, const char* hostName, int* before, int* after,
                 size_t* where) {
    std::string host = hostName;
    size_t pos = findWholeWord(loc, host);
    if (pos == std::string::npos)
        return 0;
    *where = pos;
    walkState state = WS_NONE;
    bool blankPassed = false;
    int back = 0;
    for (size_t i = pos; i-- > 1;) {
        int c = static_cast<unsigned char>(loc[i]);
        if (isBlankChar(c)) {
            if (state == WS_BRACKET || state == WS_VALUE_BRACKET || state == WS_OTHER_HOST)
                break;
            blankPassed = true;
        } else if (c == '@') {
            if (state == WS_NONE)
                state = WS_VALUE;
            else if (state == WS_BRACKET)
                state = WS_VALUE_BRACKET;
            else
                return -1;
        } else if (c == '[') {
            if (state == WS_VALUE)
                break;
            if (state == WS_NONE)
                state = WS_BRACKET;
        } else if (isalnum(c) && blankPassed) {
            state = WS_OTHER_HOST;
            break;
        } else if (isdigit(c)) {
            if (state == WS_BRACKET)
                return -1;
            if (state == WS_NONE)
                state = WS_VALUE;
        } else if (c == '(' || c == ']') {
            if (state == WS_NONE)
                return -1;
            break;
        }
        back++;
    }
    int forward = 0;
    bool listEnds = false, anotherHost = false;
    for (size_t j = pos + host.size(); j < loc.size(); j++) {
        int c = static_cast<unsigned char>(loc[j]);
        if (c == ']') {
            forward++;
            listEnds = true;
            break;
        }
        if (isalnum(c)) {
            anotherHost = true;
            break;
        }
        if (c == '#')
            break;
        forward++;
    }
    if ((state == WS_VALUE || state == WS_BRACKET || state == WS_VALUE_BRACKET) && listEnds) {
        *before = back;
        *after = static_cast<int>(host.size()) + forward;
        return 1;
    }
    if ((state == WS_VALUE || state == WS_OTHER_HOST) && anotherHost)
        return 2;
    return -1;
}

std::string trimBlanks(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlankChar(static_cast<unsigned char>(text[b])))
        b++;
    while (e > b && isBlankChar(static_cast<unsigned char>(text[e - 1])))
        e--;
    return text.substr(b, e - b);
}

}  // namespace

int findHostFromRsrcmapStr(const char* location, const char* hostName, int* before, int* after) {
    if (location == nullptr || hostName == nullptr || before == nullptr || after == nullptr)
        return -1;
    size_t where;
    return classifyHost(location, hostName, before, after, &where);
}

int addRsrcmapToClstFile(const char* clusterName, int op, const char* resName, const char* mapEntry,
                         const char* hostName) {
    static const char* const kFn = "addRsrcmapToClstFile";
    if (clusterName == nullptr || *clusterName == '\0' || hostName == nullptr ||
        *hostName == '\0' || resName == nullptr || *resName == '\0' || mapEntry == nullptr ||
        *mapEntry == '\0') {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: Invalid parameters. clusterName = %p hostName - %p", kFn,
                      static_cast<const void*>(clusterName), static_cast<const void*>(hostName));
        return 0;
    }
    if (!isSafeClusterName(clusterName) || !isPlainWord(resName) || !isPlainWord(mapEntry) ||
        !isPlainWord(hostName)) {
        nq_logmsg(LOG_ERR, "%s: Invalid resource map entry for host %s; refused.", kFn,
                  isPlainWord(hostName) ? hostName : "?");
        return 0;
    }
    std::string path, text;
    if (readTarget(kFn, clusterName, TARGET_WORKING, &path, &text) != 0)
        return 0;

    std::string result;
    bool inMap = false, found = false;
    for (const std::string& line : splitLines(text)) {
        if (!inMap) {
            if (isBeginOf(line, "resourcemap"))
                inMap = true;
            result += line;
            continue;
        }
        if (isEndLine(line)) {
            if (op == 1 && !found)
                result += std::string(resName) + " " + mapEntry + "\n";
            inMap = false;
            result += line;
            continue;
        }
        if (isFrameLine(line) || isBlankLine(line) || isCommentLine(line)) {
            result += line;
            continue;
        }
        size_t afterName;
        std::string name = firstWord(line, &afterName);
        if (strcasecmp(name.c_str(), resName) != 0) {
            result += line;
            continue;
        }
        found = true;
        std::string body = withoutLineEnd(line);
        size_t hash = body.find('#');
        std::string comment = hash == std::string::npos ? "" : body.substr(hash);
        std::string rest = body.substr(0, hash == std::string::npos ? body.size() : hash);
        std::string location = rest.substr(afterName);
        // A location that already covers every host, or that names this
        // one, stays as it is.
        if (findWholeWord(location, "all") != std::string::npos ||
            findWholeWord(location, "default") != std::string::npos ||
            findWholeWord(location, "others") != std::string::npos ||
            findWholeWord(location, hostName) != std::string::npos) {
            result += line;
            continue;
        }
        std::string rebuilt;
        size_t close = rest.rfind(')');
        if (close != std::string::npos) {
            rebuilt = rest.substr(0, close) + " " + mapEntry + ")\n";
        } else if (lineEnd(line).empty()) {
            result += line;
            continue;
        } else {
            std::string words = trimBlanks(location);
            rebuilt = name + " \t(" + words + (words.empty() ? "" : " ") + mapEntry + ") \n";
        }
        if (traceOn())
            nq_logmsg(LOG_DEBUG1, "%s: Editing resourcemap: %s", kFn, rebuilt.c_str());
        result += rebuilt;
        if (!comment.empty())
            result += comment + "\n\n";
    }
    if (writeTarget(kFn, path, TARGET_WORKING, text, result) != 0)
        return 0;
    return 1;
}

int rmvRsrcmapFromClusterFile(const char* clusterName, const char* hostName) {
    static const char* const kFn = "rmvRsrcmapFromClstFile";
    if (hostName == nullptr || *hostName == '\0' || clusterName == nullptr ||
        *clusterName == '\0') {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: Invalid parameter. host name = %s ", kFn,
                      hostName ? hostName : "NULL");
        return 0;
    }
    if (!isSafeClusterName(clusterName) || !isPlainWord(hostName)) {
        nq_logmsg(LOG_ERR, "%s: Invalid cluster or host name; refused.", kFn);
        return 0;
    }
    std::string path, text;
    if (readTarget(kFn, clusterName, TARGET_WORKING, &path, &text) != 0)
        return 0;
    std::string result;
    bool inMap = false;
    for (const std::string& line : splitLines(text)) {
        if (!inMap) {
            if (isBeginOf(line, "resourcemap"))
                inMap = true;
            result += line;
            continue;
        }
        if (isEndLine(line)) {
            inMap = false;
            result += line;
            continue;
        }
        if (isFrameLine(line) || isCommentLine(line)) {
            result += line;
            continue;
        }
        if (isBlankLine(line))
            continue;
        size_t afterName;
        firstWord(line, &afterName);
        std::string body = withoutLineEnd(line);
        std::string location = body.substr(afterName);
        int before = 0, after = 0;
        size_t where = 0;
        int kind = classifyHost(location, hostName, &before, &after, &where);
        if (kind == 0) {
            result += line;
            continue;
        }
        if (kind < 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "findHostFromRsrcmapStr");
            return 0;
        }
        if (kind == 1)
            location.erase(where - static_cast<size_t>(before),
                           static_cast<size_t>(before + after));
        else
            location.erase(where, strlen(hostName));
        // An entry list with no host left maps the resource nowhere.
        if (location.find('[') == std::string::npos)
            continue;
        result += body.substr(0, afterName) + location + lineEnd(line);
    }
    if (writeTarget(kFn, path, TARGET_WORKING, text, result) != 0)
        return 0;
    return 1;
}

int rmvRsrcmapFromClstFile(const char* hostName) {
    const char* cluster = myClusterPtr != nullptr ? myClusterPtr->clusterName : nullptr;
    return rmvRsrcmapFromClusterFile(cluster, hostName);
}
