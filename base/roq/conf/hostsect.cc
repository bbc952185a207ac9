// The Host section reader.  A bad line is reported and skipped; only a
// malformed section, the end of the file, no memory or a failed resource
// map make the section fail.
//
// A host that addHost refuses still changes the cluster's checksum, so that
// daemons which refused different hosts do not pass for equally configured.
#include "base/roq/conf/hostsect.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sectionrows.h"
#include "platform/clock.h"
#include "util/condensed.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/slist.h"
#include "util/strutil.h"

namespace {

const float kNoThreshold = 2147483648.0f;
const char* const kHostKeys[] = {"HOSTNAME",  "MODEL",  "TYPE",   "ND", "RESOURCES",
                                 "RUNWINDOW", "REXPRI", "SERVER", "R",  "S"};
enum { HK_NAME, HK_MODEL, HK_TYPE, HK_ND, HK_RES, HK_WINDOW, HK_REXPRI, HK_SERVER, HK_R, HK_S };

// A key table whose storage lives for the process and grows with the
// number of load indices.
struct keyTable {
    std::vector<std::string> names;
    std::vector<confKey> keys;
};

confKey* refill(keyTable& t, const std::vector<std::string>& names) {
    for (confKey& k : t.keys) {
        free(k.value);
        k.value = nullptr;
    }
    t.names = names;
    t.keys.assign(names.size() + 1, confKey{nullptr, nullptr, 0});
    for (size_t i = 0; i < names.size(); i++)
        t.keys[i].key = t.names[i].c_str();
    return t.keys.data();
}

char* nextLine(FILE* fp, int* lineNum) {
    return readNonBlankLine_(fp, lineNum, 1);
}

bool present(const confKey& k) {
    return k.position >= 0 && k.value != nullptr && k.value[0] != '\0';
}

float defaultThreshold(int i) {
    if (i < 7)
        return kNoThreshold;
    if (i < 11)
        return -kNoThreshold;
    return allInfo.resTable[i].orderType == RES_INCR ? kNoThreshold : -kNoThreshold;
}

void copyName(char* out, size_t size, const char* value) {
    const char* v = value ? value : "";
    strCopyTerm_(out, v[0] == '!' || v[0] == '-' ? "" : v, size);
}

}  // namespace

confKey* hostSectionKeys() {
    static keyTable table;
    std::vector<std::string> names;
    for (int i = 0; i < allInfo.numIndx && i < allInfo.nRes; i++)
        names.emplace_back(allInfo.resTable[i].name);
    for (const char* k : kHostKeys)
        names.emplace_back(k);
    return refill(table, names);
}

confKey* hostCacheKeys() {
    static keyTable table;
    return refill(table, {"HOSTNAME", "MODEL", "TYPE", "RESOURCES", "IPADDRESS", "JOINTIME"});
}

int checkKeywordLine4Host(char* line, confKey* keys, const char* fname, int lineNum) {
    static const char reader[] = "checkKeywordLine4Host";
    if (line == nullptr || keys == nullptr || fname == nullptr)
        return -99;
    if (!matchKeywordLine(keys, line, 0)) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): keyword line format error for section host, ignoring section",
                  reader, fname, lineNum);
        return -1;
    }
    for (confKey* k = keys; k->key != nullptr; k++) {
        if (k->position >= 0)
            continue;
        for (const char* required : {"hostname", "model", "type", "resources"}) {
            if (strcasecmp(k->key, required) != 0)
                continue;
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): keyword line: key %s is missing in section host, ignoring "
                      "section",
                      reader, fname, lineNum, k->key);
            return -2;
        }
    }
    int server = keyIndex(keys, "SERVER");
    int r = keyIndex(keys, "R");
    if (server >= 0 && r >= 0 && keys[server].position >= 0 && keys[r].position >= 0) {
        nq_logmsg(LOG_WARNING,
                  "%s: %s(%d): keyword line: conflicting keyword definition: you cannot define "
                  "both 'R' and 'SERVER_'. 'R' ignored",
                  reader, fname, lineNum);
        return -3;
    }
    return 0;
}

void setHostThreshold(int index, hostEntry* entry, int position, const char* value, float dflt) {
    if (entry == nullptr || entry->busyThreshold == nullptr || index < 0)
        return;
    entry->busyThreshold[index] = position != -1 && value != nullptr && *value != '\0'
                                      ? static_cast<float>(atof(value))
                                      : dflt;
}

int queueUpResMapEntry(sList* queue, const char* hostName, const char* resName, const char* value) {
    static const char fname[] = "queueUpResMapEntry()";
    if (queue == nullptr || hostName == nullptr || resName == nullptr)
        return -1;
    std::string location = value != nullptr && *value != '\0'
                               ? std::string(value) + "@[" + hostName + "]"
                               : std::string("[") + hostName + "]";
    confKey* row = resourceMapKeys();
    if (row == nullptr || (row[0].value = strdup(resName)) == nullptr ||
        (row[1].value = strdup(location.c_str())) == nullptr || slistPrepend(queue, row) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        if (row != nullptr)
            freeKeyListValues(row);
        free(row);
        return -1;
    }
    return 0;
}

namespace {

// The resources column of one host: its names into list, its valued
// resources into the queue.  false when queueing failed.
bool hostResources(const char* column, const char* hostName, hostEntry* entry,
                   std::vector<std::string>* list, size_t maxNames, sList* queue, const char* fname,
                   int lineNum) {
    static const char reader[] = "dohosts";
    // Words split as a stream would split them, without a stream per host.
    const char* cursor = column ? column : "";
    while (true) {
        while (*cursor != '\0' && isspace(static_cast<unsigned char>(*cursor)))
            cursor++;
        if (*cursor == '\0')
            break;
        const char* start = cursor;
        while (*cursor != '\0' && !isspace(static_cast<unsigned char>(*cursor)))
            cursor++;
        const std::string w(start, cursor);
        std::string name = w, value;
        bool hasValue = false;
        size_t eq = w.find('=');
        if (eq != std::string::npos) {
            name = w.substr(0, eq);
            value = w.substr(eq + 1);
            hasValue = true;
            if (value.find_first_of("@[]") != std::string::npos) {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): character \"@\", \"[\", and \"]\" are not allowed in <%s> "
                          "of resource <%s>; ignoring the resource",
                          reader, fname, lineNum, value.c_str(), name.c_str());
                confCheckResult = -2;
                continue;
            }
        }
        const char* bare = name.c_str() + (name[0] == '!' ? 1 : 0);
        int k = findResTableNo(bare);
        bool listed = true;
        if (k >= 0 && allInfo.resTable[k].valueType != RES_BOOLEAN) {
            listed = false;
            if (queueUpResMapEntry(queue, hostName, name.c_str(),
                                   hasValue ? value.c_str() : nullptr) < 0)
                return false;
        } else if (k >= 0 && hasValue) {
            nq_logmsg(
                LOG_ERR,
                "%s: %s(%d): boolean resource <%s> cannot have value <%s>; ignoring the value",
                reader, fname, lineNum, name.c_str(), value.c_str());
            confCheckResult = -2;
        }
        if (listed) {
            if (list->size() >= maxNames) {
                // The list has room for as many names as the resource table
                // has rows; the rest would run past it.
                nq_logmsg(LOG_WARNING,
                          "%s: %s(%d): host %s lists more resources than are defined; ignoring "
                          "<%s> and the rest",
                          reader, fname, lineNum, hostName, name.c_str());
                confCheckResult = -2;
                break;
            }
            list->push_back(name);
        }
        if (strcmp(bare, "vnode") == 0 && !(entry->flags & HFLAG_VNODE)) {
            entry->flags |= HFLAG_VNODE;
            if (logClass & (LC_EXEC | LC_TRACE | LC_HPC))
                nq_logmsg(LOG_DEBUG3,
                          "%s: \"vnode\" boolean resource defined on host %s, setting flag "
                          "HFLAG_VNODE",
                          reader, hostName);
        }
    }
    return true;
}

// The server column: a whole number (0 a client, else a server).  Any
// other text would have made the host a client without a word; it keeps
// what it had, and the line is named.
int serverColumn(const confKey& k, int had, const char* reader, const char* fname, int line) {
    if (isIntString_(k.value)) {
        errno = 0;
        const long v = strtol(k.value, nullptr, 10);
        if (errno == 0 && v >= INT_MIN && v <= INT_MAX)
            return static_cast<int>(v);
    }
    nq_logmsg(LOG_ERR,
              "%s: %s(%d): value <%s> of column %s is not a whole number; the host stays "
              "a %s",
              reader, fname, line, k.value, k.key, had ? "server" : "client");
    confCheckResult = -2;
    return had;
}

// Frees the names of an expansion.
void freeNames(char** names, int count) {
    for (int i = 0; names != nullptr && i < count; i++)
        free(names[i]);
    free(names);
}

// One Host section as its lines are read: the key table (the load-index
// keys, then the Host keys), the entry's threshold array, and the queue of
// resource-map rows of the line's host.
struct hostSection {
    clusterNode* cluster;
    const char* fname;
    int* lineNum;
    int numIndx;
    std::vector<float> thresholds;
    size_t maxNames;  // the resource list's room
    confKey* keys;
    confKey* hk;  // the Host keys
    bool useR;
    sList* queue;
};

// The first line and the keyword line: false (the section failed) after
// its message.
bool hostSectionHead(FILE* fp, hostSection& sec) {
    static const char reader[] = "dohosts()";
    char* line = nextLine(fp, sec.lineNum);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, sec.fname,
                  *sec.lineNum, "host");
        return false;
    }
    if (atSectionEnd(line, sec.fname, sec.lineNum, "host")) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): empty host section", reader, sec.fname, *sec.lineNum);
        return false;
    }
    if (strchr(line, '=') != nullptr) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): horizontal host section not implemented yet, use vertical format: "
                  "section ignored",
                  reader, sec.fname, *sec.lineNum);
        doSkipSection(fp, sec.lineNum, sec.fname, "host");
        return false;
    }
    int check = checkKeywordLine4Host(line, sec.keys, sec.fname, *sec.lineNum);
    if (check == -1 || check == -2) {
        doSkipSection(fp, sec.lineNum, sec.fname, "host");
        freeKeyListValues(sec.keys);
        return false;
    }
    sec.useR = check != -3;
    if (!sec.useR)
        confCheckResult = -2;
    return true;
}

// A type, model or (plain) host name longer than its field refuses the
// line.
bool hostLineTooLong(const hostSection& sec, const char* nameValue, const char* typeValue,
                     const char* modelValue) {
    const char* tooLong = nullptr;
    if (strlen(typeValue) >= HOST_TYPE_NAME_LEN)
        tooLong = "%s: %s(%d): Host type too long, ignoring line";
    else if (strlen(modelValue) >= HOST_TYPE_NAME_LEN)
        tooLong = "%s: %s(%d): Host model too long, ignoring line";
    else if (strchr(nameValue, '[') == nullptr && strlen(nameValue) >= HOST_NAME_LEN)
        tooLong = "%s: %s(%d): Host name too long, ignoring line";
    if (tooLong == nullptr)
        return false;
    nq_logmsg(LOG_ERR, tooLong, "dohosts()", sec.fname, *sec.lineNum);
    confCheckResult = -2;
    return true;
}

// The host names the line stands for: a condensed name expanded, else the
// one name.  false when the expansion failed (the line is refused).
bool hostLineNames(const hostSection& sec, const char* nameValue, std::vector<std::string>* names) {
    static const char reader[] = "dohosts()";
    if (strchr(nameValue, '[') == nullptr) {
        names->emplace_back(nameValue);
        return true;
    }
    int nNames = 0;
    int code = 0;
    char** expanded = expandCondensedNames(nameValue, &nNames, INT_MAX, &code);
    if (expanded == nullptr) {
        if (code == 375)
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Host name %s stands for more than %d names, ignoring "
                      "line",
                      reader, sec.fname, *sec.lineNum, nameValue, CONDENSED_EXPAND_MAX);
        else
            nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid host name %s, ignoring line", reader, sec.fname,
                      *sec.lineNum, nameValue);
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: expand %s failed, result=%d", reader, nameValue, code);
        confCheckResult = -2;
        return false;
    }
    for (int i = 0; i < nNames; i++)
        names->emplace_back(expanded[i]);
    freeNames(expanded, nNames);
    return true;
}

// Busy thresholds: ut may be written as a percentage.
void hostLineThresholds(hostSection& sec, hostEntry* entry) {
    static const char reader[] = "dohosts()";
    std::vector<float>& thresholds = sec.thresholds;
    entry->busyThreshold = thresholds.data();
    for (int i = 0; i < sec.numIndx; i++) {
        std::string value = sec.keys[i].value ? sec.keys[i].value : "";
        if (i == 3) {
            size_t pct = value.find('%');
            if (pct != std::string::npos)
                value.erase(pct);
        }
        // A threshold that is no number, or below zero for a built-in
        // index (none of which goes below zero), would quietly become
        // another one: the default stands and the line is named.  A
        // site's own index may go below zero.
        const double number = strtod(value.c_str(), nullptr);
        if (sec.keys[i].position != -1 && !value.empty() &&
            (!isFloatString_(value.c_str()) || !std::isfinite(number) ||
             (i < 11 && !(number >= 0.0)))) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): threshold <%s> of load index %s is not a number (of at "
                      "least 0 for a built-in index); the default is used",
                      reader, sec.fname, *sec.lineNum, value.c_str(), sec.keys[i].key);
            confCheckResult = -2;
            value.clear();
        }
        setHostThreshold(i, entry, sec.keys[i].position, value.c_str(), defaultThreshold(i));
        if (i == 3 && thresholds[3] > 1.0f && thresholds[3] < kNoThreshold) {
            nq_logmsg(LOG_INFO,
                      "%s: %s(%d): value for threshold ut <%2.2f> is greater than 1, "
                      "assumming <%5.1f%%>",
                      "dohosts", sec.fname, *sec.lineNum, thresholds[3], thresholds[3]);
            thresholds[3] /= 100.0f;
        }
    }
    for (int i = 11 + allInfo.numUsrIndx; i < sec.numIndx; i++)
        thresholds[static_cast<size_t>(i)] = kNoThreshold;
}

// One host of the line: its resources, server flag, the host itself, then
// its resource-map rows.
sectionRowNext addLineHost(hostSection& sec, hostEntry* entry, const std::string& host,
                           const char* window) {
    static const char reader[] = "dohosts()";
    confKey* hk = sec.hk;
    if (host.size() >= HOST_NAME_LEN) {
        // A condensed name may expand past the name field.
        nq_logmsg(LOG_ERR, "%s: %s(%d): Host name too long, ignoring line", reader, sec.fname,
                  *sec.lineNum);
        confCheckResult = -2;
        return SECTION_ROW_NEXT;
    }
    strCopyTerm_(entry->hostName, host.c_str(), sizeof entry->hostName);
    entry->flags = 0;
    std::vector<std::string> resNames;
    if (!hostResources(hk[HK_RES].value, entry->hostName, entry, &resNames, sec.maxNames, sec.queue,
                       sec.fname, *sec.lineNum))
        return SECTION_ROW_STOP;
    std::vector<char*> resList;
    for (std::string& r : resNames)
        resList.push_back(&r[0]);
    resList.push_back(nullptr);
    entry->resList = resList.data();
    entry->nRes = static_cast<int>(resNames.size());
    entry->rexPriority = present(hk[HK_REXPRI]) ? atoi(hk[HK_REXPRI].value) : 0;
    entry->server = 1;
    if (sec.useR && present(hk[HK_R]))
        entry->server = serverColumn(hk[HK_R], entry->server, reader, sec.fname, *sec.lineNum);
    if (present(hk[HK_SERVER]))
        entry->server = serverColumn(hk[HK_SERVER], entry->server, reader, sec.fname, *sec.lineNum);

    if (addHost(sec.cluster, entry, window, sec.fname, *sec.lineNum, nullptr, 0, 0, nullptr,
                pfTime()) == nullptr) {
        countRefusedHostInCheckSum(sec.cluster, entry->hostName);
        confCheckResult = -2;
    }

    while (auto* row = static_cast<confKey*>(slistPopBack(sec.queue))) {
        int rc = checkAndAddResourceMap(row, sec.fname, sec.lineNum, 0);
        free(row);
        if (rc < 0)
            return SECTION_ROW_STOP;
    }
    return SECTION_ROW_NEXT;
}

// One value line of the section.
sectionRowNext hostSectionLine(hostSection& sec) {
    confKey* hk = sec.hk;
    const char* nameValue = hk[HK_NAME].value ? hk[HK_NAME].value : "";
    const char* typeValue = hk[HK_TYPE].value ? hk[HK_TYPE].value : "";
    const char* modelValue = hk[HK_MODEL].value ? hk[HK_MODEL].value : "";
    if (hostLineTooLong(sec, nameValue, typeValue, modelValue))
        return SECTION_ROW_NEXT;

    hostEntry entry = {};
    copyName(entry.hostType, sizeof entry.hostType, typeValue);
    copyName(entry.hostModel, sizeof entry.hostModel, modelValue);
    entry.nDisks = present(hk[HK_ND]) ? atoi(hk[HK_ND].value) : 0;

    std::vector<std::string> names;
    if (!hostLineNames(sec, nameValue, &names))
        return SECTION_ROW_NEXT;
    hostLineThresholds(sec, &entry);

    const char* window = present(hk[HK_WINDOW]) ? hk[HK_WINDOW].value : nullptr;
    for (const std::string& host : names)
        if (addLineHost(sec, &entry, host, window) == SECTION_ROW_STOP)
            return SECTION_ROW_STOP;
    return SECTION_ROW_NEXT;
}

}  // namespace

int dohosts(FILE* fp, clusterNode* cluster, const char* fnameArg, int* lineNum) {
    static const char reader[] = "dohosts()";
    hostSection sec;
    sec.cluster = cluster;
    sec.fname = fnameArg ? fnameArg : "";
    sec.lineNum = lineNum;
    sec.numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    sec.thresholds.assign(static_cast<size_t>(sec.numIndx > 0 ? sec.numIndx : 1), 0.0f);
    sec.maxNames = allInfo.nRes > 1 ? static_cast<size_t>(allInfo.nRes - 1) : 1;

    sec.keys = hostSectionKeys();
    if (sec.keys == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", reader, "malloc");
        return -1;
    }
    sec.hk = sec.keys + sec.numIndx;  // the Host keys follow the load-index keys
    if (!hostSectionHead(fp, sec))
        return -1;
    // A row per host, each with its address: the cluster's address map is
    // sized once from the lines left in the file, where growing row by
    // row would build it again at every doubling.
    if (cluster != nullptr && cluster->addrHash.buckets != nullptr)
        hostAddrMapReserve(cluster, linesLeft_(fp));

    sec.queue = slistCreate();
    if (sec.queue == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", reader, "malloc");
        return -1;
    }
    struct queueGuard {
        sList* q;
        ~queueGuard() {
            while (auto* row = static_cast<confKey*>(slistPopBack(q))) {
                freeKeyListValues(row);
                free(row);
            }
            slistDestroy(q);
        }
    } guard{sec.queue};

    const sectionAt at = {fp, lineNum, sec.fname, "host", reader};
    sectionRowsEnd end = readSectionRows(
        at, sec.keys, "%s: %s(%d): values do not match keys for section host, ignoring line",
        [&] { return nextLine(fp, lineNum); }, [&] { return hostSectionLine(sec); });
    if (end != SECTION_ROWS_EOF)
        return end == SECTION_ROWS_END ? 0 : -1;
    nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, sec.fname, *lineNum,
              "host");
    return -1;
}
