// The Host-section entry of a joining host, built from the (name, value)
// pairs of its add-host request, and the check of the values that a join
// writes into the host cache file or the cluster file.
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/confsection.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/restable.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

constexpr float kNoThreshold = 2147483648.0f;  // 2^31: no busy threshold

// Columns whose value may be several words (written as one "(...)" group).
bool isMultiWordColumn(const char* key) {
    return strcasecmp(key, "RESOURCES") == 0 || strcasecmp(key, "RUNWINDOW") == 0;
}

// Keys whose values reach a file line: every Host-section key and the
// resource pairs.
bool reachesFile(const char* key, confKey* hostKeys) {
    if (strcasecmp(key, "RESOURCE") == 0 || strcasecmp(key, "RESOURCEMAP") == 0)
        return true;
    if (hostKeys == nullptr)
        return true;
    for (confKey* k = hostKeys; k->key != nullptr; k++)
        if (strcasecmp(k->key, key) == 0)
            return true;
    return false;
}

// Why the value cannot go into a file line, or null when it can.
const char* valueFault(const char* value, bool oneWord) {
    int depth = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; p++) {
        if (*p < 0x20 || *p == 0x7f)
            return "control character";
        if (*p == '#')
            return "\"#\"";
        if (*p == ' ' && oneWord)
            return "blank";
        if (*p == '(')
            depth++;
        if (*p == ')' && --depth < 0)
            return "unbalanced parentheses";
    }
    return depth != 0 ? "unbalanced parentheses" : nullptr;
}

bool refuseValue(const char* what, const char* value, const char* fault, char* reply) {
    static const char fname[] = "checkJoinValues";
    if (reply != nullptr)
        fmtErrMsg_(LOG_ERR, fname, reply, "Invalid value <%s> for %s: %s not allowed", value, what,
                   fault);
    else
        nq_logmsg(LOG_ERR, "%s: Invalid value <%s> for %s: %s not allowed", fname, value, what,
                  fault);
    return false;
}

void replyOrLog(char* reply, const char* fname, const char* forReply, int arg, const char* forLog) {
    if (reply != nullptr)
        fmtErrMsg_(LOG_ERR, fname, reply, forReply, arg);
    else
        nq_logmsg(LOG_ERR, forLog, fname);
}

// The default busy threshold of load index i.
float defaultThreshold(int i) {
    if (i < 7)
        return kNoThreshold;
    if (i < 11)
        return -kNoThreshold;
    if (i < allInfo.nRes && allInfo.resTable[i].orderType == RES_DECR)
        return -kNoThreshold;
    return kNoThreshold;
}

}  // namespace

int checkJoinValues(const char* name, int n, char** keys, char** values, char* reply) {
    if (name != nullptr) {
        if (const char* fault = valueFault(name, true))
            return refuseValue("HOSTNAME", name, fault, reply);
    }
    confKey* hostKeys = hostSectionKeys();
    for (int i = 0; i < n && keys != nullptr && values != nullptr; i++) {
        if (keys[i] == nullptr || values[i] == nullptr || !reachesFile(keys[i], hostKeys))
            continue;
        if (const char* fault = valueFault(values[i], !isMultiWordColumn(keys[i])))
            return refuseValue(keys[i], values[i], fault, reply);
    }
    return 1;
}

void freeHostEntryLists(hostEntry* entry) {
    if (entry == nullptr)
        return;
    free(entry->busyThreshold);
    entry->busyThreshold = nullptr;
    if (entry->resList != nullptr)
        for (int i = 0; i < entry->nRes; i++)
            free(entry->resList[i]);
    free(entry->resList);
    entry->resList = nullptr;
    entry->nRes = 0;
}

namespace {

const char kCreateHostEntry[] = "createHostEntry";

// No memory: logged and, when there is a reply, told in it.
void entryOutOfMemory(char* reply) {
    nq_logmsg(LOG_ERR, "%s: %s() failed.", kCreateHostEntry, "malloc");
    if (reply != nullptr)
        fmtErrMsg_(LOG_ERR, kCreateHostEntry, reply, "Out of memory");
}

// The value a key of the Host-section table took, or null.
const char* joinValue(confKey* table, const char* key) {
    for (confKey* k = table; k->key != nullptr; k++)
        if (strcasecmp(k->key, key) == 0)
            return k->value;
    return nullptr;
}

// Each key takes the first non-empty value given for it.
void takeJoinPairs(confKey* table, int n, char** keys, char** values) {
    for (confKey* k = table; k->key != nullptr; k++) {
        for (int i = 0; i < n; i++) {
            if (keys[i] != nullptr && values[i] != nullptr && values[i][0] != '\0' &&
                strcasecmp(keys[i], k->key) == 0) {
                k->value = strdup(values[i]);
                break;
            }
        }
    }
}

// RESOURCE pairs: the known names, as given, replace RESOURCES.
void takeResourcePairs(confKey* table, const char* name, int n, char** keys, char** values) {
    std::string joined;
    bool anyResource = false;
    for (int i = 0; i < n; i++) {
        if (keys[i] == nullptr || strcasecmp(keys[i], "RESOURCE") != 0)
            continue;
        anyResource = true;
        const char* v = values[i];
        const char* bare = (v != nullptr && v[0] == '!') ? v + 1 : v;
        if (v == nullptr || v[0] == '\0' || findShortInfoResNo(bare) < 0) {
            nq_logmsg(LOG_WARNING, "%s: Invalid resource name %s for host %s, ignoring.",
                      kCreateHostEntry, (v != nullptr && v[0] != '\0') ? v : "<>", name);
            continue;
        }
        if (!joined.empty())
            joined += ' ';
        joined += v;
    }
    if (anyResource) {
        setKeyValue(table, "RESOURCES", joined.empty() ? "-" : joined.c_str());
    }
}

// A type, model or host name longer than its field refuses the host.
bool joinNamesTooLong(const char* type, const char* model, const char* given, const char* name,
                      char* reply) {
    if (strlen(type) >= HOST_TYPE_NAME_LEN) {
        replyOrLog(reply, kCreateHostEntry, "Host type longer than the maximum allowed length %d",
                   HOST_TYPE_NAME_LEN - 1, "%s: Host type too long, ignoring line");
        return true;
    }
    if (strlen(model) >= HOST_TYPE_NAME_LEN) {
        replyOrLog(reply, kCreateHostEntry, "Host model longer than the maximum allowed length %d",
                   HOST_TYPE_NAME_LEN - 1, "%s: Host model too long, ignoring line");
        return true;
    }
    if ((given != nullptr && strlen(given) >= HOST_NAME_LEN) || strlen(name) >= HOST_NAME_LEN) {
        nq_logmsg(LOG_ERR, "%s:  Host name too long, ignoring line", kCreateHostEntry);
        return true;
    }
    return false;
}

// Thresholds in load-index order.
void takeJoinThresholds(hostEntry* entry, confKey* table, int numIndx) {
    for (int i = 0; i < numIndx; i++) {
        const char* v = table[i].key != nullptr ? table[i].value : nullptr;
        if (v == nullptr || *v == '\0') {
            entry->busyThreshold[i] = defaultThreshold(i);
            continue;
        }
        std::string text = v;
        if (i == 3)
            text = text.substr(0, text.find('%'));
        float value = strtof(text.c_str(), nullptr);
        if (i == 3 && value > 1.0f && value < kNoThreshold) {
            nq_logmsg(LOG_INFO,
                      "%s: value for threshold ut <%2.2f> is greater than 1, assumming <%5.1f%%>",
                      kCreateHostEntry, static_cast<double>(value), static_cast<double>(value));
            value /= 100.0f;
        }
        entry->busyThreshold[i] = value;
    }
}

// RESOURCES words become the resource list.  false without memory.
bool takeJoinResourceList(hostEntry* entry, const char* res, char* reply) {
    std::vector<std::string> words;
    if (res != nullptr) {
        std::string text = res;
        size_t pos = 0;
        while ((pos = text.find_first_not_of(' ', pos)) != std::string::npos) {
            size_t end = text.find(' ', pos);
            words.push_back(text.substr(pos, end == std::string::npos ? end : end - pos));
            pos = end;
        }
    }
    if (words.empty())
        return true;
    entry->resList = static_cast<char**>(calloc(words.size(), sizeof(char*)));
    if (entry->resList == nullptr) {
        entryOutOfMemory(reply);
        return false;
    }
    for (const std::string& w : words) {
        entry->resList[entry->nRes] = strdup(w.c_str());
        if (entry->resList[entry->nRes] == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", kCreateHostEntry, "malloc");
            return false;
        }
        entry->nRes++;
    }
    return true;
}

}  // namespace

int createHostEntry(hostEntry* entry, const char* name, int n, char** keys, char** values,
                    int unused, char* reply) {
    (void)unused;
    if (logClass2[LC2_TRACE] || logClass2[LC2_LIVECONF])
        nq_logmsg(LOG_DEBUG, "%s Entering ... ", kCreateHostEntry);
    if (name == nullptr || entry == nullptr) {
        if (reply != nullptr)
            fmtErrMsg_(LOG_ERR, kCreateHostEntry, reply,
                       "Roq encounter with an error during handling the request");
        return 0;
    }
    if (n < 0 || (n > 0 && (keys == nullptr || values == nullptr)))
        n = 0;
    if (!checkJoinValues(name, n, keys, values, reply))
        return 0;

    const int numIndx = allInfo.numIndx;
    entry->busyThreshold =
        static_cast<float*>(calloc(static_cast<size_t>(numIndx > 0 ? numIndx : 1), sizeof(float)));
    if (entry->busyThreshold == nullptr) {
        entryOutOfMemory(reply);
        return 0;
    }
    confKey* table = hostSectionKeys();
    if (table == nullptr) {
        entryOutOfMemory(reply);
        freeHostEntryLists(entry);
        return 0;
    }
    struct valuesGuard {
        confKey* t;
        ~valuesGuard() { freeKeyListValues(t); }
    } guard{table};
    takeJoinPairs(table, n, keys, values);
    takeResourcePairs(table, name, n, keys, values);

    // An absent type or model counts as "!", which leaves it empty.
    const char* type = joinValue(table, "TYPE");
    const char* model = joinValue(table, "MODEL");
    if (type == nullptr)
        type = "!";
    if (model == nullptr)
        model = "!";
    if (joinNamesTooLong(type, model, joinValue(table, "HOSTNAME"), name, reply)) {
        confCheckResult = -2;
        freeHostEntryLists(entry);
        return 0;
    }
    snprintf(entry->hostType, sizeof entry->hostType, "%s", strcmp(type, "!") == 0 ? "" : type);
    snprintf(entry->hostModel, sizeof entry->hostModel, "%s", strcmp(model, "!") == 0 ? "" : model);
    snprintf(entry->hostName, sizeof entry->hostName, "%s", name);
    const char* nd = joinValue(table, "ND");
    entry->nDisks = nd ? atoi(nd) : 0;

    takeJoinThresholds(entry, table, numIndx);
    if (!takeJoinResourceList(entry, joinValue(table, "RESOURCES"), reply)) {
        freeHostEntryLists(entry);
        return 0;
    }

    const char* rex = joinValue(table, "REXPRI");
    entry->rexPriority = rex ? atoi(rex) : 0;
    entry->server = 1;
    if (const char* r = joinValue(table, "R"))
        entry->server = atoi(r);
    if (const char* s = joinValue(table, "SERVER"))
        entry->server = atoi(s);
    return 1;
}
