// The Host-section edit of the cluster file's working copy: a dynamic host
// that joins gets its line (rewritten in place when it has one, added
// before the section's End line otherwise), a host that leaves loses it.
// Also the resources column built from a host's RESOURCE and RESOURCEMAP
// variables.
#include <netdb.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clstframe.h"
#include "base/roq/conf/restable.h"
#include "msg/namecache.h"
#include "util/logger.h"

using namespace clstedit;

namespace {

const char* nz(const char* text) {
    return text ? text : "NULL";
}

int present(const char* value) {
    return value != nullptr && *value != '\0';
}

// One value of a host line: a word, or a "(...)" group as written.
struct hostValue {
    std::string raw;
    size_t end;  // position after it in the line
};

// The values of a host line (line end removed), at most count of them; a
// word that begins with "#" ends the values.
std::vector<hostValue> readHostValues(const std::string& line, size_t count) {
    std::vector<hostValue> out;
    size_t i = 0;
    while (out.size() < count) {
        while (i < line.size() && isBlankChar(static_cast<unsigned char>(line[i])))
            i++;
        if (i >= line.size() || line[i] == '#')
            break;
        size_t start = i;
        if (line[i] == '(') {
            size_t close = line.find(')', i);
            i = close == std::string::npos ? line.size() : close + 1;
        } else {
            while (i < line.size() && !isBlankChar(static_cast<unsigned char>(line[i])))
                i++;
        }
        out.push_back(hostValue{line.substr(start, i - start), i});
    }
    return out;
}

// Whether a name written in the file stands for the host: equal, or the
// host's name followed by a domain ("hostA.dom" for "hostA", never
// "hostA1").
int sameHostName(const char* written, const char* host) {
    size_t n = strlen(host);
    return strncmp(written, host, n) == 0 && (written[n] == '\0' || written[n] == '.');
}

// The line's host is the given one when its name or its official name
// agrees with the given name.  A name the name service does not know still
// counts when it is the given name as written, so that a lookup failure can
// never put a second line for the same host into the file.
int isHostsOwnLine(const std::string& value, const char* host) {
    if (value.empty())
        return 0;
    if (sameHostName(value.c_str(), host))
        return 1;
    struct addrinfo* list = ns_getAddrinfoByName_(value.c_str());
    if (list == nullptr)
        return 0;
    int own = list->ai_canonname != nullptr && sameHostName(list->ai_canonname, host);
    ns_freeAddrinfo_(list);
    return own;
}

// What the variables give for one column; "" when nothing.
struct columnFiller {
    int numVar;
    char** names;
    char** vals;
    bool rsrcDone = false;
    std::string rsrc;

    std::string forColumn(const std::string& column) {
        if (strcasecmp(column.c_str(), "resources") == 0) {
            if (numVar > 0 && strcasecmp(names[0], "resources") == 0 && present(vals[0]))
                return vals[0];
            if (!rsrcDone) {
                rsrcDone = true;
                // A shared resource of the host goes to its ResourceMap
                // line only: written here too, the next read would find
                // the host in two instances of it.
                std::vector<char*> ownNames, ownVals;
                for (int i = 0; i < numVar; i++) {
                    if (names[i] != nullptr && strcasecmp(names[i], "RESOURCEMAP") == 0)
                        continue;
                    ownNames.push_back(names[i]);
                    ownVals.push_back(vals[i]);
                }
                char* text =
                    getRsrcStr(static_cast<int>(ownNames.size()), ownNames.data(), ownVals.data());
                if (text != nullptr && *text != '\0')
                    rsrc = std::string("(") + text + ")";
                free(text);
            }
            if (!rsrc.empty())
                return rsrc;
        }
        for (int i = 0; i < numVar; i++)
            if (names[i] != nullptr && strcasecmp(names[i], column.c_str()) == 0 &&
                present(vals[i]))
                return vals[i];
        return "";
    }
};

std::string defaultFor(const std::string& column) {
    if (strcasecmp(column.c_str(), "model") == 0 || strcasecmp(column.c_str(), "type") == 0)
        return "!";
    if (strcasecmp(column.c_str(), "server") == 0)
        return "1";
    return "()";
}

int isHostnameColumn(const std::string& column) {
    return strcasecmp(column.c_str(), "hostname") == 0;
}

}  // namespace

char* getRsrcStr(int numVar, char** nameList, char** valList) {
    if (numVar <= 0 || nameList == nullptr || valList == nullptr)
        return nullptr;
    bool any = false;
    for (int i = 0; i < numVar; i++)
        if (nameList[i] != nullptr && (strcasecmp(nameList[i], "RESOURCE") == 0 ||
                                       strcasecmp(nameList[i], "RESOURCEMAP") == 0))
            any = true;
    if (!any)
        return nullptr;
    std::string out;
    for (int i = 0; i < numVar; i++) {
        if (nameList[i] == nullptr || strcasecmp(nameList[i], "RESOURCE") != 0 ||
            !present(valList[i]))
            continue;
        const char* value = valList[i];
        // Only plain words can be resource names; anything else could
        // change the column's structure.
        if (!isPlainWord(value))
            continue;
        const char* name = value[0] == '!' ? value + 1 : value;
        if (findShortInfoResNo(name) < 0) {
            nq_logmsg(LOG_WARNING, "resource %s not defined; ignored", name);
            continue;
        }
        out += value;
        out += ' ';
    }
    for (int i = 0; i < numVar; i++) {
        if (nameList[i] == nullptr || strcasecmp(nameList[i], "RESOURCEMAP") != 0 ||
            !present(valList[i]) || !isPlainWord(valList[i]))
            continue;
        std::string value = valList[i];
        size_t star = value.find('*');
        std::string name = star == std::string::npos ? value : value.substr(star + 1);
        if (findResTableNo(name.c_str()) < 0)
            continue;
        out += star == std::string::npos ? value : name + "=" + value.substr(0, star);
        out += ' ';
    }
    if (!out.empty())
        out.pop_back();
    char* text = strdup(out.c_str());
    if (text == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "getRsrcStr()", "malloc");
        return strdup("");
    }
    return text;
}

int addHostToClstFile(const char* clusterName, const char* hostName, int op, int numVar,
                      char** nameList, char** valList) {
    static const char* const kFn = "addHostToClstFile";
    if (clusterName == nullptr || *clusterName == '\0' || hostName == nullptr ||
        *hostName == '\0') {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: Invalid parameters. clusterName = %p hostName - %p", kFn,
                      static_cast<const void*>(clusterName), static_cast<const void*>(hostName));
        return 0;
    }
    if (traceOn()) {
        nq_logmsg(LOG_DEBUG1, "%s: clusterName <%s> hostName <%s> numVar=<%d>", kFn, clusterName,
                  hostName, numVar);
        for (int i = 0; nameList && valList && i < numVar; i++)
            nq_logmsg(LOG_DEBUG1, "%s: i=%d name=<%s> val=<%s>", kFn, i, nz(nameList[i]),
                      nz(valList[i]));
    }
    if (op == 1 && (numVar < 0 || nameList == nullptr || valList == nullptr)) {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: Invalid parameters. numVar - %d nameList - %p valList - %p",
                      kFn, numVar, static_cast<void*>(nameList), static_cast<void*>(valList));
        return 0;
    }
    if (op != 1)
        numVar = 0;
    if (!isSafeClusterName(clusterName) || !isPlainWord(hostName)) {
        nq_logmsg(LOG_ERR, "%s: Invalid cluster or host name; refused.", kFn);
        return 0;
    }
    for (int i = 0; i < numVar; i++)
        if (valList[i] != nullptr && hasBadChar(valList[i])) {
            nq_logmsg(LOG_ERR, "%s: Invalid value of variable %s for host %s; refused.", kFn,
                      nameList[i] && !hasBadChar(nameList[i]) ? nameList[i] : "?", hostName);
            return 0;
        }

    std::string path, text;
    if (readTarget(kFn, clusterName, TARGET_WORKING, &path, &text) != 0)
        return 0;

    columnFiller filler{numVar, nameList, valList, false, std::string()};
    // The value written for a column, or false when it cannot be written
    // safely.
    auto valueFor = [&](const std::string& column, const std::string& fallback, std::string* out) {
        std::string given = filler.forColumn(column);
        if (given.empty()) {
            *out = fallback;
            return true;
        }
        if (!columnValue(given.c_str(), out)) {
            nq_logmsg(LOG_ERR, "%s: Invalid value of column %s for host %s; refused.", kFn,
                      column.c_str(), hostName);
            return false;
        }
        return true;
    };

    std::string result;
    bool inHost = false;
    bool found = false;
    std::vector<std::string> columns;
    for (const std::string& line : splitLines(text)) {
        if (isBlankLine(line) || isCommentLine(line)) {
            result += line;
            continue;
        }
        if (!inHost) {
            if (isBeginOf(line, "host")) {
                inHost = true;
                columns.clear();
            }
            result += line;
            continue;
        }
        if (isEndLine(line)) {
            if (op == 1 && !found && !columns.empty()) {
                std::string added;
                for (const std::string& column : columns) {
                    std::string v;
                    if (isHostnameColumn(column)) {
                        v = hostName;
                        if (traceOn())
                            nq_logmsg(LOG_DEBUG2, "%s: host <%s> is added to cluster file", kFn,
                                      hostName);
                    } else if (!valueFor(column, defaultFor(column), &v)) {
                        return 0;
                    }
                    added += v + " ";
                }
                added.back() = '\n';
                result += added;
            }
            inHost = false;
            result += line;
            continue;
        }
        if (columns.empty()) {
            // The keyword line: its words up to a comment name the columns.
            std::string body = withoutLineEnd(line);
            size_t i = 0;
            for (;;) {
                while (i < body.size() && isBlankChar(static_cast<unsigned char>(body[i])))
                    i++;
                if (i >= body.size() || body[i] == '#')
                    break;
                size_t start = i;
                while (i < body.size() && !isBlankChar(static_cast<unsigned char>(body[i])))
                    i++;
                columns.push_back(body.substr(start, i - start));
            }
            result += line;
            continue;
        }
        // A host line.
        std::string body = withoutLineEnd(line);
        std::vector<hostValue> values = readHostValues(body, columns.size());
        std::string name;
        for (size_t c = 0; c < columns.size() && c < values.size(); c++)
            if (isHostnameColumn(columns[c]))
                name = values[c].raw;
        if (!isHostsOwnLine(name, hostName)) {
            result += line;
            continue;
        }
        found = true;
        if (op != 1)
            continue;
        std::string rebuilt;
        for (size_t c = 0; c < columns.size(); c++) {
            std::string old = c < values.size() ? values[c].raw : defaultFor(columns[c]);
            std::string v;
            if (isHostnameColumn(columns[c]))
                v = old;
            else if (!valueFor(columns[c], old, &v))
                return 0;
            rebuilt += v + " ";
        }
        size_t restAt = values.empty() ? 0 : values.back().end;
        std::string rest = body.substr(restAt);
        rebuilt.pop_back();
        if (!rest.empty() && !isBlankChar(static_cast<unsigned char>(rest[0])))
            rebuilt += ' ';
        result += rebuilt + rest + lineEnd(line);
    }

    if (writeTarget(kFn, path, TARGET_WORKING, text, result) != 0)
        return 0;
    if (op != 1 && !found) {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: Try to remove none exist host %s", kFn, hostName);
        return 0;
    }
    return 1;
}

namespace {

// Calls row(columns, values) for each row of the Host sections of a
// cluster file's text, until it returns false.
template <class Row>
void walkHostRows(const std::string& text, Row row) {
    bool inHost = false;
    std::vector<std::string> columns;
    for (const std::string& line : splitLines(text)) {
        if (isBlankLine(line) || isCommentLine(line))
            continue;
        if (!inHost) {
            if (isBeginOf(line, "host")) {
                inHost = true;
                columns.clear();
            }
            continue;
        }
        if (isEndLine(line)) {
            inHost = false;
            continue;
        }
        const std::string body = withoutLineEnd(line);
        if (columns.empty()) {
            for (const hostValue& v : readHostValues(body, body.size()))
                columns.push_back(v.raw);
            continue;
        }
        const std::vector<hostValue> values = readHostValues(body, columns.size());
        if (!row(columns, values))
            return;
    }
}

}  // namespace

int dynamicHostRowsInClstFile(const char* clusterName,
                              std::vector<std::vector<std::pair<std::string, std::string>>>* rows) {
    static const char* const kFn = "dynamicHostRowsInClstFile";
    rows->clear();
    if (clusterName == nullptr || !isSafeClusterName(clusterName))
        return -1;
    std::string path, text;
    if (readTarget(kFn, clusterName, TARGET_CLUSTER, &path, &text) != 0)
        return -1;
    walkHostRows(
        text, [&](const std::vector<std::string>& columns, const std::vector<hostValue>& values) {
            std::vector<std::pair<std::string, std::string>> row;
            bool dynamic = false, named = false;
            for (size_t c = 0; c < columns.size() && c < values.size(); c++) {
                std::string value = values[c].raw;
                if (value.size() >= 2 && value.front() == '(' && value.back() == ')')
                    value = value.substr(1, value.size() - 2);
                if (strcasecmp(columns[c].c_str(), "server") == 0)
                    dynamic = value == "2";
                named = named || (isHostnameColumn(columns[c]) && !value.empty());
                row.emplace_back(columns[c], value);
            }
            if (dynamic && named)
                rows->push_back(std::move(row));
            return true;
        });
    return 0;
}

int hostLineInClstFile(const char* clusterName, const char* hostName) {
    static const char* const kFn = "hostLineInClstFile";
    if (clusterName == nullptr || hostName == nullptr || *hostName == '\0' ||
        !isSafeClusterName(clusterName))
        return -1;
    std::string path, text;
    if (readTarget(kFn, clusterName, TARGET_CLUSTER, &path, &text) != 0)
        return -1;
    int found = 0;
    walkHostRows(
        text, [&](const std::vector<std::string>& columns, const std::vector<hostValue>& values) {
            for (size_t c = 0; c < columns.size() && c < values.size(); c++)
                if (isHostnameColumn(columns[c]) && isHostsOwnLine(values[c].raw, hostName))
                    found = 1;
            return found == 0;
        });
    return found;
}
