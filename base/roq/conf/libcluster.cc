// The library's reader of a cluster file (libcluster.h).  Like the shared
// file reader it reads with the daemon's section helpers, which mark the
// daemon's check status; every reading puts the status back.
#include "base/roq/conf/libcluster.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sectionrows.h"
#include "base/roq/conf/timewindow.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "nt/account.h"
#include "nt/idmap.h"
#include "util/condensed.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace nqlib {
namespace {

const char kAdminLabel[] = "for NQX administrator";
const float kNoThreshold = 2147483648.0f;
const int kFirstHosts = 32;
const char* const kHostKeys[] = {"HOSTNAME",  "MODEL",  "TYPE",   "ND", "RESOURCES",
                                 "RUNWINDOW", "REXPRI", "SERVER", "R",  "S"};
enum { HK_NAME, HK_MODEL, HK_TYPE, HK_ND, HK_RES, HK_WINDOW, HK_REXPRI, HK_SERVER, HK_R, HK_S };

nqClusterConfig* result = nullptr;
nqClusterInfo clusterRec;
int hostRoom = 0;
adminList libAdmins = {0, nullptr, nullptr, nullptr};
bool predefinedParsed = false;

// The caller's resource table, dynamic resources first.
sharedInfo workInfo;
std::vector<resourceDef> workTable;

// The daemon's check status, put back when the reading ends.
struct CheckStatusKept {
    int saved = confCheckResult;
    ~CheckStatusKept() { confCheckResult = saved; }
};

bool noMoreConnections(int err) {
    return err == EMFILE || err == ENFILE;
}

bool present(const confKey& k) {
    return k.position >= 0 && k.value != nullptr && k.value[0] != '\0' && strcmp(k.value, "-") != 0;
}

char* nextLine(FILE* fp, int* lineNum) {
    return readNonBlankLine_(fp, lineNum, 1);
}

int resIndex(const char* name) {
    for (int i = 0; i < workInfo.nRes; i++)
        if (strcmp(workInfo.resTable[i].name, name) == 0)
            return i;
    return -1;
}

void freeHost(nqHostInfo* h) {
    free(const_cast<char*>(h->hostType));
    free(const_cast<char*>(h->hostModel));
    for (int i = 0; i < h->nRes; i++)
        free(h->resources[i]);
    free(h->resources);
    free(const_cast<char*>(h->windows));
    free(const_cast<float*>(h->busyThreshold));
    xtree_free(h->topology);
    memset(h, 0, sizeof *h);
}

void freeInstance(nqResourceInstance* inst) {
    free(inst->value);
    freeStringArray(inst->hostList, inst->nHosts);
    memset(inst, 0, sizeof *inst);
}

void freeClusterRec() {
    for (int i = 0; i < clusterRec.nAdmins; i++)
        free(clusterRec.admins[i]);
    free(clusterRec.admins);
    free(clusterRec.adminIds);
    memset(&clusterRec, 0, sizeof clusterRec);
}

void emptyResult() {
    freeClusterRec();
    freeAdminList(&libAdmins);
    if (result == nullptr)
        return;
    for (int i = 0; i < result->numHosts; i++)
        freeHost(&result->hosts[i]);
    free(result->hosts);
    for (int i = 0; i < result->numShareRes; i++) {
        nqSharedResource& r = result->shareRes[i];
        for (int k = 0; k < r.nInstances; k++)
            freeInstance(&r.instances[k]);
        free(r.instances);
        free(r.resourceName);
    }
    free(result->shareRes);
    result->hosts = nullptr;
    result->shareRes = nullptr;
    result->numHosts = 0;
    result->numShareRes = 0;
    hostRoom = 0;
}

// The working copy of info: dynamic resources first, each group in its
// order.
void reorder(const sharedInfo* info) {
    workInfo = *info;
    workTable.clear();
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < info->nRes; i++)
            if (((info->resTable[i].flags & RESF_DYNAMIC) != 0) == (pass == 0))
                workTable.push_back(info->resTable[i]);
    workInfo.resTable = workTable.data();
    workInfo.nRes = static_cast<int>(workTable.size());
}

void parsePredefinedOnce() {
    if (!predefinedParsed) {
        predefinedParsed = true;
        parsePredefinedResources();
    }
}

// The Host key table: one key per load index (the dynamic numeric
// resources in table order, at most the index count), then the Host keys.
struct hostKeyTable {
    std::vector<std::string> names;
    std::vector<confKey> keys;
    std::vector<int> rows;  // the table row of each load-index key
    int numIndx = 0;
    explicit hostKeyTable(const sharedInfo& info) {
        for (int i = 0; i < info.nRes && static_cast<int>(rows.size()) < info.numIndx; i++) {
            const resourceDef& d = info.resTable[i];
            if ((d.flags & RESF_DYNAMIC) && d.valueType == RES_NUMERIC) {
                rows.push_back(i);
                names.emplace_back(d.name);
            }
        }
        numIndx = static_cast<int>(rows.size());
        for (const char* k : kHostKeys)
            names.emplace_back(k);
        keys.assign(names.size() + 1, confKey{nullptr, nullptr, -1});
        for (size_t i = 0; i < names.size(); i++)
            keys[i].key = names[i].c_str();
    }
    ~hostKeyTable() { freeKeyListValues(keys.data()); }
    confKey& host(int k) { return keys[static_cast<size_t>(numIndx + k)]; }
    // The threshold of load index i when its column gives none: none for
    // the busy-when-high built-in indices and increasing site indices, the
    // lowest for it, tmp, swp, mem and decreasing site indices.
    float defaultThreshold(int i) const {
        if (i < 7)
            return kNoThreshold;
        if (i < 11)
            return -kNoThreshold;
        if (i < 11 + workInfo.numUsrIndx && i < numIndx)
            return workInfo.resTable[rows[static_cast<size_t>(i)]].orderType == RES_DECR
                       ? -kNoThreshold
                       : kNoThreshold;
        return kNoThreshold;
    }
};

// A copy of the host entry's texts and arrays into out (its name set
// apart); false without memory.
bool copyHost(const nqHostInfo& from, nqHostInfo* out) {
    *out = from;
    out->hostType = from.hostType ? strdup(from.hostType) : nullptr;
    out->hostModel = from.hostModel ? strdup(from.hostModel) : nullptr;
    out->windows = from.windows ? strdup(from.windows) : nullptr;
    out->resources = nullptr;
    out->nRes = 0;
    float* t = nullptr;
    if (from.numIndx > 0) {
        t = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(from.numIndx)));
        if (t != nullptr)
            memcpy(t, from.busyThreshold, sizeof(float) * static_cast<size_t>(from.numIndx));
    }
    out->busyThreshold = t;
    bool ok = (from.hostType == nullptr || out->hostType) &&
              (from.hostModel == nullptr || out->hostModel) &&
              (from.windows == nullptr || out->windows) && (from.numIndx <= 0 || t);
    if (ok && from.nRes > 0) {
        out->resources = static_cast<char**>(calloc(static_cast<size_t>(from.nRes), sizeof(char*)));
        ok = out->resources != nullptr;
        for (int i = 0; ok && i < from.nRes; i++) {
            out->resources[i] = strdup(from.resources[i]);
            ok = out->resources[i] != nullptr;
            out->nRes = i + 1;
        }
    }
    if (!ok)
        freeHost(out);
    return ok;
}

enum hostLine { LINE_NEXT, LINE_FAIL };

const char kHostReader[] = "do_Hosts";

// No memory: the line ends the section.
hostLine hostRowNoMemory(const char* call) {
    nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kHostReader, call);
    nqerrno = NQE_NO_MEM;
    return LINE_FAIL;
}

// The host names a line stands for: a condensed name expanded, else the
// one name.  false when the expansion failed (the line is ignored).
bool hostRowNames(const char* name, const char* fname, int lineNum,
                  std::vector<std::string>* names) {
    if (strchr(name, '[') == nullptr) {
        names->emplace_back(name);
        return true;
    }
    int count = 0, code = 0;
    char** list = expandCondensedNames(name, &count, INT_MAX, &code);
    if (list == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host. Ignoring host",
                  kHostReader, fname, lineNum, name);
        if (logClass & LC_EXEC)
            nq_logmsg(LOG_DEBUG, "%s: hostList is NULL, result=%d", kHostReader, code);
        return false;
    }
    for (int i = 0; i < count; i++)
        names->emplace_back(list[i]);
    freeStringArray(list, count);
    return true;
}

// Thresholds: one per load index.  false without memory.
bool hostRowThresholds(const hostKeyTable& t, nqHostInfo* entry, const char* fname, int lineNum) {
    entry->numIndx = workInfo.numIndx > 0 ? workInfo.numIndx : 0;
    float* thresholds = static_cast<float*>(
        calloc(static_cast<size_t>(entry->numIndx > 0 ? entry->numIndx : 1), sizeof(float)));
    entry->busyThreshold = thresholds;
    if (thresholds == nullptr)
        return false;
    for (int i = 0; i < entry->numIndx; i++) {
        const bool column = i < t.numIndx && present(t.keys[static_cast<size_t>(i)]);
        float v = column ? static_cast<float>(atof(t.keys[static_cast<size_t>(i)].value))
                         : t.defaultThreshold(i);
        if (column && i == 3 && v > 1.0f && v < kNoThreshold) {
            nq_logmsg(LOG_INFO,
                      "%s: %s(%d): value for threshold ut <%2.2f> is greater than 1, assumming "
                      "<%5.1f%%>",
                      kHostReader, fname, lineNum, static_cast<double>(v), static_cast<double>(v));
            v /= 100.0f;
        }
        thresholds[i] = v;
    }
    return true;
}

// A resource of the line that becomes a resource-map row of each host.
struct hostMapRow {
    std::string name, value;
};

// The RESOURCES words: the Boolean resources stay on the host (listed),
// other words become maps.
void hostRowResources(const std::vector<std::string>& words, const char* name, const char* fname,
                      int lineNum, std::vector<std::string>* listed,
                      std::vector<hostMapRow>* maps) {
    for (const std::string& w : words) {
        const size_t eq = w.find('=');
        const std::string resName = w.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
        bool twice = false;
        for (const std::string& l : *listed)
            twice = twice || l.substr(0, l.find('=')) == resName;
        for (const hostMapRow& m : *maps)
            twice = twice || m.name == resName;
        if (twice) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Resource <%s> multiply specified for host %s in section host. "
                      "Ignored.",
                      kHostReader, fname, lineNum, resName.c_str(), name);
            continue;
        }
        if (value.find_first_of("@[]") != std::string::npos) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): character \"@\", \"[\", and \"]\" are not allowed in <%s> of "
                      "resource <%s>; ignoring the resource",
                      kHostReader, fname, lineNum, value.c_str(), resName.c_str());
            continue;
        }
        const std::string bare = resName[0] == '!' ? resName.substr(1) : resName;
        const int k = resIndex(bare.c_str());
        if (k >= 0 && workInfo.resTable[k].valueType == RES_BOOLEAN) {
            if (!value.empty())
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): boolean resource <%s> cannot have value <%s>; ignoring the "
                          "value",
                          kHostReader, fname, lineNum, resName.c_str(), value.c_str());
            listed->push_back(resName);
        } else {
            maps->push_back({resName, value});
        }
    }
}

// The entry's resource list; LINE_FAIL without memory.
hostLine hostRowResourceList(const std::vector<std::string>& listed, nqHostInfo* entry) {
    if (listed.empty())
        return LINE_NEXT;
    entry->resources = static_cast<char**>(calloc(listed.size(), sizeof(char*)));
    if (entry->resources == nullptr)
        return hostRowNoMemory("calloc");
    for (const std::string& l : listed) {
        entry->resources[entry->nRes] = strdup(l.c_str());
        if (entry->resources[entry->nRes] == nullptr)
            return hostRowNoMemory("malloc");
        entry->nRes++;
    }
    return LINE_NEXT;
}

// The run window, when the line gives one; false ends the section.
bool hostRowWindow(hostKeyTable& t, nqHostInfo* entry, const char* fname, int lineNum) {
    if (!present(t.host(HK_WINDOW)))
        return true;
    errno = 0;
    char* windows = validWindow(t.host(HK_WINDOW).value, fname, lineNum, "host");
    if (windows == nullptr) {
        if (errno != 0 && nqerrno == NQE_NO_MEM)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kHostReader, "malloc");
        else
            nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", kHostReader, "validWindow");
        nqerrno = NQE_NO_MEM;
        return false;
    }
    entry->windows = windows;
    return true;
}

// Each host of the line (under its official name unless it is a virtual
// node), then its resource-map rows.
hostLine addRowHosts(const nqHostInfo& entry, const std::vector<std::string>& names, bool vnode,
                     const std::vector<hostMapRow>& maps, const char* fname, int lineNum) {
    for (const std::string& n : names) {
        std::string official = n;
        if (!vnode) {
            char buf[HINFO_HOSTNAME_LEN];
            if (ns_getHostNameByName_(n.c_str(), buf, sizeof buf) == nullptr) {
                nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host. Ignoring host",
                          kHostReader, fname, lineNum, n.c_str());
                continue;
            }
            official = buf;
        }
        nqHostInfo one;
        if (!copyHost(entry, &one))
            return hostRowNoMemory("malloc");
        strCopyTerm_(one.hostName, official.c_str(), sizeof one.hostName);
        const int before = result->numHosts;
        if (!addHost(&one, fname, lineNum))
            return hostRowNoMemory("malloc");
        if (result->numHosts == before)
            continue;
        for (const hostMapRow& m : maps) {
            const std::string location =
                m.value.empty() ? "[" + official + "]" : m.value + "@[" + official + "]";
            confKey row[] = {{"RESOURCENAME", strdup(m.name.c_str()), 0},
                             {"LOCATION", strdup(location.c_str()), 1},
                             {nullptr, nullptr, -1}};
            const int rc = row[0].value && row[1].value ? doresourcemap(row, fname, lineNum) : -1;
            freeKeyListValues(row);
            if (rc < 0)
                return hostRowNoMemory("malloc");
        }
    }
    return LINE_NEXT;
}

// One value line of the Host section.
hostLine hostRow(hostKeyTable& t, const char* fname, int lineNum, bool useR) {
    const char* name = t.host(HK_NAME).value ? t.host(HK_NAME).value : "";
    if (strlen(name) >= 513 || strlen(name) >= HINFO_HOSTNAME_LEN) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): too long host name, ignored.", kHostReader, fname, lineNum);
        return LINE_NEXT;
    }
    std::vector<std::string> names;
    if (!hostRowNames(name, fname, lineNum, &names))
        return LINE_NEXT;
    const std::vector<std::string> words = splitBlankWords_(t.host(HK_RES).value);
    bool vnode = false;
    for (const std::string& w : words)
        vnode = vnode || w == "vnode";

    nqHostInfo entry;
    memset(&entry, 0, sizeof entry);
    struct entryGuard {
        nqHostInfo* h;
        ~entryGuard() { freeHost(h); }
    } guard{&entry};
    entry.hostModel = strdup(t.host(HK_MODEL).value ? t.host(HK_MODEL).value : "");
    entry.hostType = strdup(t.host(HK_TYPE).value ? t.host(HK_TYPE).value : "");
    if (entry.hostModel == nullptr || entry.hostType == nullptr)
        return hostRowNoMemory("malloc");
    entry.nDisks = present(t.host(HK_ND)) ? atoi(t.host(HK_ND).value) : INT_MAX;
    if (!hostRowThresholds(t, &entry, fname, lineNum))
        return hostRowNoMemory("calloc");

    std::vector<std::string> listed;
    std::vector<hostMapRow> maps;
    hostRowResources(words, name, fname, lineNum, &listed, &maps);
    if (hostRowResourceList(listed, &entry) == LINE_FAIL)
        return LINE_FAIL;
    entry.rexPriority = present(t.host(HK_REXPRI)) ? atoi(t.host(HK_REXPRI).value) : 0;
    entry.isServer = 1;
    if (present(t.host(HK_SERVER)))
        entry.isServer = static_cast<char>(atoi(t.host(HK_SERVER).value));
    else if (useR && present(t.host(HK_R)))
        entry.isServer = static_cast<char>(atoi(t.host(HK_R).value));
    if (!hostRowWindow(t, &entry, fname, lineNum))
        return LINE_FAIL;
    return addRowHosts(entry, names, vnode, maps, fname, lineNum);
}

// Reads a vertical section's value lines with the row handler.
sectionRowsEnd valueRows(FILE* fp, int* lineNum, const char* fname, const char* section,
                         const char* reader, confKey* keys, const char* mismatch,
                         const std::function<sectionRowNext()>& row) {
    sectionAt at{fp, lineNum, fname, section, reader};
    return readSectionRows(
        at, keys, mismatch, [&] { return nextLine(fp, lineNum); }, row);
}

// The local host in one cluster file: 1 named, 0 not, -1 not opened.
// Once the host is found only a second definition is reported.
int namesLocalHost(const std::string& path, const char* clusterName, const char* local) {
    static const char reader[] = "getmyclustername";
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return -1;
    int lineNum = 0;
    bool found = false;
    const char* fname = path.c_str();
    for (char* begin; (begin = nextBeginLine(fp, &lineNum)) != nullptr;) {
        char* cursor = begin;
        char* word = readNextWord_(&cursor);
        if (word == nullptr) {
            if (!found)
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): Section name expected after Begin; section ignored.", reader,
                          fname, lineNum);
            continue;
        }
        const std::string section = word;
        if (strcasecmp(section.c_str(), "host") != 0) {
            doSkipSection(fp, &lineNum, fname, section.c_str());
            continue;
        }
        char* line = nextLine(fp, &lineNum);
        if (line == nullptr) {
            if (!found)
                nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname,
                          lineNum, "host");
            break;
        }
        if (atSectionEnd(line, fname, &lineNum, "host"))
            continue;
        if (strchr(line, '=') != nullptr) {
            if (!found)
                nq_logmsg(LOG_ERR,
                          "%s: File %s at line %d: Horizontal %s section not implemented yet; use "
                          "vertical format; section ignored",
                          reader, fname, lineNum, "host");
            doSkipSection(fp, &lineNum, fname, "host");
            continue;
        }
        // The key table is the Host section's; only HOSTNAME is used here.
        hostKeyTable t(workInfo);
        if (!matchKeywordLine(t.keys.data(), line, 0)) {
            if (!found)
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): keyword line format error for section Host, section "
                          "ignored",
                          reader, fname, lineNum);
            doSkipSection(fp, &lineNum, fname, "host");
            continue;
        }
        if (t.host(HK_NAME).position < 0) {
            if (!found)
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): key HOSTNAME is missing in section host, section ignored",
                          reader, fname, lineNum);
            doSkipSection(fp, &lineNum, fname, "host");
            continue;
        }
        auto row = [&] {
            const char* n = t.host(HK_NAME).value;
            char buf[HINFO_HOSTNAME_LEN];
            if (n == nullptr || ns_getHostNameByName_(n, buf, sizeof buf) == nullptr) {
                if (!found)
                    nq_logmsg(LOG_ERR,
                              "%s: %s(%d): Invalid hostname %s in section host, host ignored",
                              reader, fname, lineNum, n ? n : "");
                return SECTION_ROW_NEXT;
            }
            if (strcasecmp(buf, local) != 0)
                return SECTION_ROW_NEXT;
            if (!found) {
                found = true;
                if (logClass & LC_EXEC)
                    nq_logmsg(LOG_DEBUG, "%s: local host %s belongs to cluster %s", reader, local,
                              clusterName);
            } else {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): local host %s defined in more than one cluster file. "
                          "Previous definition was in nqx.cluster.%s, ignoring current "
                          "definition",
                          reader, fname, lineNum, local, clusterName);
            }
            return SECTION_ROW_NEXT;
        };
        const sectionRowsEnd end = valueRows(
            fp, &lineNum, fname, "host", reader, t.keys.data(),
            "%s: %s(%d): values do not match keys for section Host, section ignored", row);
        if (end == SECTION_ROWS_EOF) {
            if (!found)
                nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname,
                          lineNum, "host");
            break;
        }
    }
    fclose(fp);
    return found ? 1 : 0;
}

}  // namespace

adminList* getAdmins(const char* text, int lookup) {
    static const char fn[] = "getAdmins";
    freeAdminList(&libAdmins);
    std::vector<std::string> words = splitBlankWords_(text);
    if (words.empty())
        return &libAdmins;
    int capacity = static_cast<int>(words.size()) + 1;
    const size_t n = static_cast<size_t>(capacity);
    libAdmins.adminIds = static_cast<int*>(calloc(n, sizeof(int)));
    libAdmins.adminGIds = static_cast<int*>(calloc(n, sizeof(int)));
    libAdmins.adminNames = static_cast<char**>(calloc(n, sizeof(char*)));
    if (!libAdmins.adminIds || !libAdmins.adminGIds || !libAdmins.adminNames) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        freeAdminList(&libAdmins);
        nqerrno = NQE_NO_MEM;
        return &libAdmins;
    }
    for (const std::string& w : words) {
        std::vector<std::string> members;
        if (lookup && getpwnamRetry_(w.c_str()) == nullptr &&
            getgrnamMembers_(w.c_str(), &members)) {
            for (const std::string& m : members)
                if (putInLists(m.c_str(), &libAdmins, &capacity, kAdminLabel) < 0)
                    return &libAdmins;
        } else if (putInLists(w.c_str(), &libAdmins, &capacity, kAdminLabel) < 0) {
            return &libAdmins;
        }
    }
    return &libAdmins;
}

int setAdmins(const adminList* list, int mode) {
    std::vector<std::pair<int, std::string>> merged;
    auto add = [&](int id, const char* name) {
        for (const auto& m : merged)
            if (m.second == name)
                return;
        merged.emplace_back(id, name);
    };
    if (mode == 1)
        for (int i = 0; i < clusterRec.nAdmins; i++)
            add(clusterRec.adminIds[i], clusterRec.admins[i]);
    for (int i = 0; i < list->nAdmins; i++)
        add(list->adminIds[i], list->adminNames[i]);
    if (mode == 2)
        for (int i = 0; i < clusterRec.nAdmins; i++)
            add(clusterRec.adminIds[i], clusterRec.admins[i]);
    const size_t n = merged.empty() ? 1 : merged.size();
    auto* ids = static_cast<int*>(calloc(n, sizeof(int)));
    auto* names = static_cast<char**>(calloc(n, sizeof(char*)));
    bool ok = ids != nullptr && names != nullptr;
    for (size_t i = 0; ok && i < merged.size(); i++) {
        ids[i] = merged[i].first;
        names[i] = strdup(merged[i].second.c_str());
        ok = names[i] != nullptr;
    }
    if (!ok) {
        if (names != nullptr)
            freeStringArray(names, static_cast<int>(merged.size()));
        else
            free(names);
        free(ids);
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "setAdmins", "malloc");
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    for (int i = 0; i < clusterRec.nAdmins; i++)
        free(clusterRec.admins[i]);
    free(clusterRec.admins);
    free(clusterRec.adminIds);
    clusterRec.nAdmins = static_cast<int>(merged.size());
    clusterRec.adminIds = ids;
    clusterRec.admins = names;
    return 0;
}

namespace {
// The administrator sections read in this reading, in order.
std::vector<std::string> adminSectionsRead;
}  // namespace

int getClusAdmins(const char* text, const char* fname, int* lineNum, const char* section,
                  int lookup) {
    static const char fn[] = "getClusAdmins";
    adminList* parsed = nqlib::getAdmins(text, lookup);
    if (parsed->nAdmins == 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): No valid user for section %s: %s", fn, fname, *lineNum,
                  section, text ? text : "");
        return -1;
    }
    // The manager's names come first whichever section is read first.
    int mode = 3;
    if (!adminSectionsRead.empty())
        mode = strcasecmp(section, "clustermanager") == 0 ? 2 : 1;
    if (nqlib::setAdmins(parsed, mode) < 0)
        return -1;
    adminSectionsRead.emplace_back(section);
    return 0;
}

bool do_Manager(FILE* fp, const char* fname, int* lineNum, const char* section, int lookup) {
    static const char fn[] = "do_Manager";
    confKey keys[] = {
        {strcasecmp(section, "clustermanager") == 0 ? "MANAGER" : "ADMINISTRATORS", nullptr, -1},
        {nullptr, nullptr, -1}};
    char* line = nextLine(fp, lineNum);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fname, *lineNum, section);
        return false;
    }
    if (strchr(line, '=') != nullptr) {
        if (readHvalues(keys, line, fp, fname, lineNum, 1, section) < 0)
            return false;
    } else {
        if (!matchKeywordLine(keys, line, 1)) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): keyword line format error for section %s, ignoring section", fn,
                      fname, *lineNum, section);
            doSkipSection(fp, lineNum, fname, section);
            return false;
        }
        line = nextLine(fp, lineNum);
        if (line == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fname, *lineNum,
                      section);
            return false;
        }
        if (atSectionEnd(line, fname, lineNum, section) || fillColumnValues(keys, line) < 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): values do not match keys for section %s, ignoring section", fn,
                      fname, *lineNum, section);
            if (!atSectionEnd(line, fname, lineNum, section))
                doSkipSection(fp, lineNum, fname, section);
            return false;
        }
        doSkipSection(fp, lineNum, fname, section);
    }
    const int rc =
        getClusAdmins(keys[0].value ? keys[0].value : "", fname, lineNum, section, lookup);
    freeKeyListValues(keys);
    return rc == 0;
}

bool do_Clparams(FILE* fp, const char* fname, int* lineNum) {
    static const char fn[] = "do_Clparams";
    std::vector<confKey> keys;
    for (const char* const* k = clusterParamKeys; *k != nullptr; k++)
        keys.push_back({*k, nullptr, -1});
    keys.push_back({nullptr, nullptr, -1});
    char* line = nextLine(fp, lineNum);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fname, *lineNum,
                  "parameters");
        return false;
    }
    if (atSectionEnd(line, fname, lineNum, "parameters"))
        return true;
    if (strchr(line, '=') == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): vertical section not supported, ignoring section", fn,
                  fname, *lineNum);
        doSkipSection(fp, lineNum, fname, "parameters");
        return false;
    }
    const int rc = readHvalues(keys.data(), line, fp, fname, lineNum, 0, "parameters");
    freeKeyListValues(keys.data());
    return rc == 0;
}

char* validWindow(const char* text, const char* fname, int lineNum, const char* section) {
    std::string valid;
    for (const std::string& w : splitBlankWords_(text)) {
        dayWindow* week[WINDOW_DAYS] = {};
        const int rc = parseTimeWindow(w.c_str(), week, section);
        freeWeekWindows(week);
        if (rc < 0) {
            nq_logmsg(LOG_ERR, "File %s section %s at line %d: Bad time expression <%s>; ignored.",
                      fname, section, lineNum, w.c_str());
            nqerrno = NQE_CONF_SYNTAX;
            continue;
        }
        valid += (valid.empty() ? "" : " ") + w;
    }
    if (valid.empty())
        return nullptr;
    char* out = strdup(valid.c_str());
    if (out == nullptr)
        nqerrno = NQE_NO_MEM;
    return out;
}

bool addHost(nqHostInfo* host, const char* fname, int lineNum) {
    for (int i = 0; i < result->numHosts; i++) {
        if (hostNameMatch_(result->hosts[i].hostName, host->hostName)) {
            nq_logmsg(LOG_WARNING, "%s: %s(%d): host <%s> redefined, using previous definition",
                      "addHost", fname, lineNum, host->hostName);
            freeHost(host);
            return true;
        }
    }
    if (result->numHosts >= hostRoom) {
        const int want = hostRoom > 0 ? hostRoom * 2 : kFirstHosts;
        auto* grown = static_cast<nqHostInfo*>(
            realloc(result->hosts, static_cast<size_t>(want) * sizeof(nqHostInfo)));
        if (grown == nullptr) {
            freeHost(host);
            return false;
        }
        result->hosts = grown;
        hostRoom = want;
    }
    result->hosts[result->numHosts++] = *host;
    memset(host, 0, sizeof *host);
    return true;
}

int do_Hosts(FILE* fp, const char* fname, int* lineNum, sharedInfo* info) {
    static const char reader[] = "do_Hosts";
    (void)info;
    hostKeyTable t(workInfo);
    char* line = nextLine(fp, lineNum);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  "host");
        return 0;
    }
    if (atSectionEnd(line, fname, lineNum, "host")) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): empty host section", reader, fname, *lineNum);
        return 0;
    }
    if (strchr(line, '=') != nullptr) {
        nq_logmsg(LOG_ERR,
                  "%s: File %s at line %d: Horizontal %s section not implemented yet; use "
                  "vertical format; section ignored",
                  reader, fname, *lineNum, "host");
        doSkipSection(fp, lineNum, fname, "host");
        return 0;
    }
    // The daemon's keyword-line check; both R and SERVER only drop R here.
    const int check = checkKeywordLine4Host(line, t.keys.data(), fname, *lineNum);
    if (check == -1 || check == -2) {
        doSkipSection(fp, lineNum, fname, "host");
        return 0;
    }
    const bool useR = check != -3;
    bool failed = false;
    auto row = [&] {
        if (hostRow(t, fname, *lineNum, useR) == LINE_FAIL) {
            failed = true;
            return SECTION_ROW_STOP;
        }
        return SECTION_ROW_NEXT;
    };
    const sectionRowsEnd end =
        valueRows(fp, lineNum, fname, "host", reader, t.keys.data(),
                  "%s: %s(%d): values do not match keys for section host, ignoring line", row);
    if (failed) {
        doSkipSection(fp, lineNum, fname, "host");
        return 0;
    }
    if (end == SECTION_ROWS_EOF)
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  "host");
    return 1;
}

int parseHostList(const char* text, const char* fname, int lineNum, char*** names) {
    (void)fname;
    (void)lineNum;
    *names = nullptr;
    const std::vector<std::string> words = splitBlankWords_(text);
    if (words.empty())
        return -1;
    auto* out = static_cast<char**>(calloc(words.size(), sizeof(char*)));
    if (out == nullptr)
        return -1;
    for (size_t i = 0; i < words.size(); i++) {
        out[i] = strdup(words[i].c_str());
        if (out[i] == nullptr) {
            freeStringArray(out, static_cast<int>(i));
            return -1;
        }
    }
    *names = out;
    return static_cast<int>(words.size());
}

int addHostInstance(nqSharedResource* res, int nHosts, char** hosts, const char* value) {
    nqResourceInstance inst;
    memset(&inst, 0, sizeof inst);
    inst.value = strdup(value ? value : "");
    inst.hostList =
        static_cast<char**>(calloc(static_cast<size_t>(nHosts > 0 ? nHosts : 1), sizeof(char*)));
    bool ok = inst.value != nullptr && inst.hostList != nullptr;
    for (int i = 0; ok && i < nHosts; i++) {
        inst.hostList[i] = strdup(hosts[i]);
        ok = inst.hostList[i] != nullptr;
        inst.nHosts = i + 1;
    }
    auto* grown = ok ? static_cast<nqResourceInstance*>(realloc(
                           res->instances,
                           static_cast<size_t>(res->nInstances + 1) * sizeof(nqResourceInstance)))
                     : nullptr;
    if (grown == nullptr) {
        freeInstance(&inst);
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    res->instances = grown;
    res->instances[res->nInstances++] = inst;
    return 0;
}

nqSharedResource* addHostResource(const char* resName, int nHosts, char** hosts,
                                  const char* value) {
    auto* grown = static_cast<nqSharedResource*>(realloc(
        result->shareRes, static_cast<size_t>(result->numShareRes + 1) * sizeof(nqSharedResource)));
    if (grown == nullptr) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    result->shareRes = grown;
    nqSharedResource& res = result->shareRes[result->numShareRes];
    memset(&res, 0, sizeof res);
    res.resourceName = strdup(resName);
    if (res.resourceName == nullptr || addHostInstance(&res, nHosts, hosts, value) < 0) {
        free(res.resourceName);
        memset(&res, 0, sizeof res);
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    result->numShareRes++;
    return &result->shareRes[result->numShareRes - 1];
}

int addResourceMap(const char* resName, const char* location, const char* fname, int lineNum) {
    static const char reader[] = "addResourceMap";
    if (resName == nullptr || location == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", reader, fname, lineNum,
                  resName ? resName : "NULL", location ? location : "NULL");
        return -1;
    }
    const int k = resIndex(resName);
    if (k < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", reader,
                  fname, lineNum, resName);
        return -1;
    }
    if (strcmp(location, "!") == 0) {
        char bang[] = "!";
        char* list[] = {bang};
        if (addHostResource(resName, 1, list, "") == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s>", reader, fname,
                      lineNum, "addResource", location);
            return -1;
        }
        return 0;
    }
    const bool dynamic = (workInfo.resTable[k].flags & RESF_DYNAMIC) != 0;
    const std::string name = resName;
    nqSharedResource* made = nullptr;
    auto each = [&](const locationInstance& inst) {
        std::string value = inst.value;
        const std::string bracket = "[" + inst.hosts + "]";
        std::string prefix = value.empty() ? "" : value + "@";
        if (dynamic && !value.empty()) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, instance <%s%s>",
                      reader, fname, lineNum, value.c_str(), name.c_str(), prefix.c_str(),
                      bracket.c_str());
            value.clear();
            prefix.clear();
        } else if (!dynamic && value.empty()) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Value must be defined for static resource; ignoring resource "
                      "<%s>, instance <%s%s>: a resource that is not dynamic needs a value for "
                      "each instance: write it in the Host row's RESOURCES column as "
                      "<name>=<value>, or in the ResourceMap section's LOCATION column as "
                      "<value>@[<hosts>]",
                      reader, fname, lineNum, name.c_str(), prefix.c_str(), bracket.c_str());
            return;
        }
        // The range is reported; the instance is kept all the same.
        if (setNprocsEnabled && (name == "setnprocs" || name == "setncores") &&
            getIntInRange_(value.c_str(), 257, 0) == 2147483647)
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d):The value of %s <%s> is outside the allowed range [1, 256], "
                      "ignoring.",
                      reader, fname, lineNum, name.c_str(), value.c_str());
        char** hosts = nullptr;
        const int count = parseHostList(inst.hosts.c_str(), fname, lineNum, &hosts);
        if (count <= 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): %s(%s) failed; ignoring the instance <%s%s>", reader,
                      fname, lineNum, "parseHostList", inst.hosts.c_str(), prefix.c_str(),
                      bracket.c_str());
            return;
        }
        if (made == nullptr) {
            made = addHostResource(name.c_str(), count, hosts, value.c_str());
            if (made == nullptr)
                nq_logmsg(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", reader,
                          fname, lineNum, "addResource", prefix.c_str(), bracket.c_str());
        } else if (addHostInstance(made, count, hosts, value.c_str()) < 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): %s() failed; ignoring the instance <%s%s>", reader,
                      fname, lineNum, "addHostInstance", prefix.c_str(), bracket.c_str());
        }
        freeStringArray(hosts, count);
        // made may move when the next resource is appended: none is
        // appended before this location ends.
    };
    return scanLocation(
        location, resName, reader, fname, lineNum, [](const std::string&) { return true; }, each);
}

int doresourcemap(confKey* keys, const char* fname, int lineNum) {
    static const char reader[] = "checkAndAddResourceMap()";
    const int nameAt = keyIndex(keys, "RESOURCENAME");
    const int locAt = keyIndex(keys, "LOCATION");
    const char* name = nameAt >= 0 && keys[nameAt].value ? keys[nameAt].value : "";
    const char* loc = locAt >= 0 && keys[locAt].value ? keys[locAt].value : "";
    parsePredefinedOnce();
    if (isPredefinedExtRes(name, nullptr)) {
        nq_logmsg(LOG_WARNING,
                  "%s: %s(%d): Resource <%s> is already specified as a predefined external "
                  "resource in nqx.conf or zeb.conf with the parameter ZEB_PREDEFINED_RESOURCES; "
                  "ignoring resource <%s> as a shared resource",
                  reader, fname, lineNum, name, name);
        return 0;
    }
    const int k = resIndex(name);
    if (k < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", reader,
                  fname, lineNum, name);
        return 0;
    }
    if ((workInfo.resTable[k].flags & RESF_BUILTIN) &&
        !(workInfo.resTable[k].flags & RESF_SETNPROCS)) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. "
                  "Ignoring line",
                  reader, fname, lineNum, name);
        return 1;
    }
    if (loc[0] == '\0') {
        nq_logmsg(LOG_ERR, "%s: %s(%d): No LOCATION specified for resource <%s>; ignoring the line",
                  reader, fname, lineNum, name);
        return 0;
    }
    char* location = strdup(loc);
    if (location == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "doresourcemap", "malloc");
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    if (strstr(location, "all ") != nullptr && strchr(location, '~') != nullptr) {
        hostNameList hosts{0, nullptr};
        hosts.names = static_cast<char**>(calloc(
            static_cast<size_t>(result->numHosts > 0 ? result->numHosts : 1), sizeof(char*)));
        bool ok = hosts.names != nullptr;
        for (int i = 0; ok && i < result->numHosts; i++) {
            hosts.names[i] = strdup(result->hosts[i].hostName);
            ok = hosts.names[i] != nullptr;
            hosts.count = i + 1;
        }
        if (!ok) {
            freeStringArray(hosts.names, hosts.count);
            free(location);
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "doresourcemap", "malloc");
            nqerrno = NQE_NO_MEM;
            return -1;
        }
        const int left = convertNegNotation_(&location, &hosts, nullptr, nullptr);
        if (left == 0)
            nq_logmsg(LOG_WARNING,
                      "%s: %s(%d): convertNegNotation_: all the hosts are to be excluded %s !",
                      reader, fname, lineNum, location);
        else if (left < 0)
            nq_logmsg(LOG_WARNING, "%s: %s(%d): convertNegNotation_: Wrong syntax '%s'", reader,
                      fname, lineNum, location);
        freeStringArray(hosts.names, hosts.count);
    }
    const int rc = addResourceMap(name, location, fname, lineNum);
    free(location);
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line",
                  reader, fname, lineNum, name);
        return 1;
    }
    workInfo.resTable[k].flags &= ~RESF_HOSTBASED;
    workInfo.resTable[k].flags |= RESF_SHARED;
    return 0;
}

int doResourceMap(FILE* fp, const char* fname, int* lineNum) {
    static const char reader[] = "doResourceMap";
    confKey keys[] = {
        {"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1}, {nullptr, nullptr, -1}};
    char* line = nextLine(fp, lineNum);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  "resourceMap");
        return 0;
    }
    if (atSectionEnd(line, fname, lineNum, "resourceMap")) {
        nq_logmsg(LOG_WARNING, "%s: %s(%d): Empty resourceMap, no keywords or resources defined.",
                  reader, fname, *lineNum);
        return -1;
    }
    if (strchr(line, '=') != nullptr) {
        nq_logmsg(LOG_ERR,
                  "%s: File %s at line %d: Horizontal %s section not implemented yet; use "
                  "vertical format; section ignored",
                  reader, fname, *lineNum, "resourceMap");
        doSkipSection(fp, lineNum, fname, "resourceMap");
        return -1;
    }
    if (!matchKeywordLine(keys, line, 1)) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): keyword line format error for section resource, ignoring section",
                  reader, fname, *lineNum);
        doSkipSection(fp, lineNum, fname, "resourceMap");
        return -1;
    }
    bool failed = false;
    auto row = [&] {
        if (doresourcemap(keys, fname, *lineNum) < 0) {
            failed = true;
            return SECTION_ROW_STOP;
        }
        return SECTION_ROW_NEXT;
    };
    const sectionRowsEnd end = valueRows(
        fp, lineNum, fname, "resourceMap", reader, keys,
        "%s: %s(%d): values do not match keys for resourceMap section, ignoring line", row);
    if (failed) {
        doSkipSection(fp, lineNum, fname, "resourceMap");
        return -1;
    }
    if (end == SECTION_ROWS_EOF)
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  "resourceMap");
    return 0;
}

void nq_addBuiltInExtResourceMap() {
    static const char fn[] = "nq_addBuiltInExtResourceMap";
    parsePredefinedOnce();
    for (int p = 0; p < NUM_PREDEFINED_RESOURCES; p++) {
        const predefinedResSwitch& sw = predefinedResSwitches[p];
        if (!sw.enabled || sw.location == nullptr)
            continue;
        const char* name = predefinedResources[p].name;
        const int k = resIndex(name);
        if (k < 0) {
            nq_logmsg(LOG_WARNING, "%s: no built-in resource <%s> defined in resource list", fn,
                      name);
            continue;
        }
        if (addResourceMap(name, sw.location, "built-in", 0) != 0) {
            nq_logmsg(LOG_WARNING, "%s: addResourceMap() failed for built-in resource <%s>", fn,
                      name);
            return;
        }
        workInfo.resTable[k].flags &= ~RESF_HOSTBASED;
        workInfo.resTable[k].flags |= RESF_SHARED;
    }
}

const sharedInfo* clusterResources() {
    return &workInfo;
}

void resetLibCluster_() {
    emptyResult();
    free(result);
    result = nullptr;
    workTable.clear();
    workInfo = sharedInfo();
    adminSectionsRead.clear();
    predefinedParsed = false;
}

}  // namespace nqlib

nqClusterConfig* nq_readcluster_ex(const char* path, sharedInfo* info, int lookup) {
    using namespace nqlib;
    static const char reader[] = "nq_readcluster";
    nqerrno = NQE_NO_ERR;
    if (path == nullptr || info == nullptr) {
        nq_logmsg(LOG_ERR, path == nullptr ? "%s: filename is NULL" : "%s: NQX information is NULL",
                  reader);
        nqerrno = NQE_NO_FILE;
        return nullptr;
    }
    CheckStatusKept kept;
    emptyResult();
    adminSectionsRead.clear();
    if (result == nullptr) {
        result = static_cast<nqClusterConfig*>(calloc(1, sizeof(nqClusterConfig)));
        if (result == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", reader, "malloc");
            nqerrno = NQE_NO_MEM;
            return nullptr;
        }
    }
    result->clinfo = &clusterRec;
    reorder(info);
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        if (noMoreConnections(errno)) {
            nq_logmsg(LOG_INFO, "%s: %s(%s) failed.", "nq_readcluster_ex", "fopen", path);
            nqerrno = NQE_NO_CALS;
        } else {
            if (logClass & LC_EXEC)
                nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed.", reader, "fopen", path);
            nqerrno = NQE_NO_FILE;
        }
        return nullptr;
    }
    int lineNum = 0;
    bool managerSeen = false, adminsSeen = false, adminsRead = false, error = false;
    int sectionErrno = 0;
    for (char* begin; (begin = nextBeginLine(fp, &lineNum)) != nullptr;) {
        char* cursor = begin;
        char* word = readNextWord_(&cursor);
        if (word == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section",
                      "nq_readclusterfname", path, lineNum);
            doSkipSection(fp, &lineNum, path, "unknown");
            continue;
        }
        const std::string section = word;
        const char* s = section.c_str();
        bool ok = true;
        if (strcasecmp(s, "clustermanager") == 0 || strcasecmp(s, "clusteradmins") == 0) {
            const bool manager = strcasecmp(s, "clustermanager") == 0;
            bool& seen = manager ? managerSeen : adminsSeen;
            if (seen) {
                nq_logmsg(LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", reader,
                          path, lineNum, s);
                doSkipSection(fp, &lineNum, path, s);
                continue;
            }
            seen = true;
            std::string lower = manager ? "clustermanager" : "clusteradmins";
            if (do_Manager(fp, path, &lineNum, lower.c_str(), lookup))
                adminsRead = true;
            else
                ok = adminsRead;
        } else if (strcasecmp(s, "parameters") == 0) {
            ok = do_Clparams(fp, path, &lineNum);
        } else if (strcasecmp(s, "remoteclusters") == 0) {
            doSkipSection(fp, &lineNum, path, s);
        } else if (strcasecmp(s, "host") == 0) {
            ok = do_Hosts(fp, path, &lineNum, info) != 0;
        } else if (strcasecmp(s, "resourceMap") == 0) {
            ok = doResourceMap(fp, path, &lineNum) != -1;
        } else {
            nq_logmsg(LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", reader, path,
                      lineNum, s);
            doSkipSection(fp, &lineNum, path, s);
        }
        if (!ok && !error) {
            error = true;
            sectionErrno = static_cast<int>(nqerrno);
        }
    }
    fclose(fp);
    if (lookup && !managerSeen && !adminsSeen) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): ClusterAdmins section missing or not valid", reader, path,
                  lineNum);
        nqerrno = NQE_NO_FILE;
        return nullptr;
    }
    if (result->numHosts > 0) {
        if (error) {
            nqerrno = sectionErrno != 0 ? sectionErrno : NQE_CONF_SYNTAX;
            return nullptr;
        }
        nq_addBuiltInExtResourceMap();
        return result;
    }
    nq_logmsg(LOG_ERR, "%s: %s(%d): No hosts configured.", reader, path, lineNum);
    return result;
}

nqClusterConfig* nq_readcluster(const char* path, sharedInfo* info) {
    return nq_readcluster_ex(path, info, 1);
}

char* getmyclustername(char** names, int count, sharedInfo* info) {
    using namespace nqlib;
    static const char reader[] = "getmyclustername";
    static std::string answer;
    if (names == nullptr || info == nullptr)
        return nullptr;
    // The library's environment, read once per process when no reader has
    // read it yet.
    if (nqParamValue(NQP_NQX_CONFDIR) == nullptr && initenv_(nullptr, nullptr) != 0)
        return nullptr;
    const char* local = nq_getmyhostname2();
    if (local == nullptr)
        return nullptr;
    reorder(info);
    const std::string localName = local;
    const char* zebDir = zebEnabled ? nqParamValue(NQP_ZEB_CONFDIR) : nullptr;
    const char* nqxDir = nqParamValue(NQP_NQX_CONFDIR);
    std::string found;
    for (int i = 0; i < count && found.empty(); i++) {
        if (names[i] == nullptr)
            continue;
        if (logClass & LC_EXEC)
            nq_logmsg(LOG_DEBUG, "getmyclustername: searching cluster files ...");
        std::string path;
        int rc = -1;
        if (zebDir != nullptr) {
            path = std::string(zebDir) + "/zeb.cluster." + names[i];
            rc = namesLocalHost(path, names[i], localName.c_str());
        }
        if (rc < 0 && nqxDir != nullptr) {
            path = std::string(nqxDir) + "/nqx.cluster." + names[i];
            rc = namesLocalHost(path, names[i], localName.c_str());
        }
        if (rc < 0) {
            if (noMoreConnections(errno)) {
                nq_logmsg(LOG_ERR,
                          "%s: NQX file server cannnot accept any new connections. No more "
                          "CALs.<%s>.",
                          reader, path.c_str());
                nqerrno = NQE_NO_CALS;
            } else {
                nq_logmsg(LOG_ERR, "%s: Can't open file <%s>, ignored.", reader, path.c_str());
                nqerrno = NQE_NO_FILE;
            }
            continue;
        }
        if (rc == 1) {
            found = names[i];
        } else if (logClass & LC_EXEC) {
            nq_logmsg(LOG_DEBUG, "getmyclustername: Local host %s not defined in cluster file %s",
                      localName.c_str(), path.c_str());
        }
    }
    if (found.empty()) {
        nq_logmsg(LOG_ERR, "%s: unable to find the cluster file containing local host %s", reader,
                  localName.c_str());
        return nullptr;
    }
    answer = found;
    return &answer[0];
}
