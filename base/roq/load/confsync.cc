// Configuration synchronisation.  The list keeps the segments apart with
// empty slots; a key occurs once per segment, a later line of the same
// segment replacing the earlier value in place.  The master turns its list
// into the critical-configuration text; a slave applies that text to its
// list, rewrites its parameter files from it (each through a temporary file
// and a rename, so that a crash never leaves a file half written) and
// re-executes when a key that only start-up reads changed.
//
// File names in a master's GET_CONF value come from the network: only plain
// names are taken, so that a master cannot make a slave write outside its
// configuration directory.
#include "base/roq/load/confsync.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/ownedflags.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/relay.h"
#include "msg/callroq.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "platform/service.h"
#include "util/confread.h"
#include "util/filerewrite.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"

namespace {
int confChangedMark = 0;
}  // namespace
const int& confDirty = confChangedMark;

bool takeConfDirty() {
    const bool was = confChangedMark != 0;
    confChangedMark = 0;
    return was;
}
char confStamp[101] = "";
char masterStartupStamp[101] = "";

namespace {

using confEntry = std::optional<std::string>;

std::unique_ptr<confEntries> confList;
std::unique_ptr<std::string> criticalConfText;

const char* const kCriticalConfKeys[] = {"ZEB_GET_CONF",
                                         "ZEB_KD_PORT",
                                         "ZEB_DRU_PORT",
                                         "ZEB_MASTER_LIST",
                                         "ZEB_SLAVE_CTRL_REMOTE_HOST",
                                         "ZEB_GPU_ENABLED",
                                         "ZEB_GPU_MAX_TRY",
                                         "ZEB_SIMPLIFIED_WEM",
                                         "ZEB_DRU_TRANSPORT_SECURITY",
                                         "ZEB_DRU_TS_PARAMS",
                                         "ZEB_KD_DRU_TS_PORT",
                                         "ZEB_DRU_TS_PORT",
                                         "ZEB_DEFAULT_TS_PARAMS"};

bool startsWithKey(const std::string& entry, const std::string& key) {
    return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
           entry[key.size()] == '=';
}

// Sets key within the segment that starts at start.  1 changed or added,
// 0 unchanged.
int setOrInsert(confEntries& list, size_t start, const std::string& key, const std::string& value) {
    const std::string line = key + "=" + value;
    size_t i = start;
    for (; i < list.size() && list[i].has_value(); i++) {
        if (startsWithKey(*list[i], key)) {
            if (*list[i] == line)
                return 0;
            list[i] = line;
            return 1;
        }
    }
    list.insert(list.begin() + static_cast<long>(i), line);
    return 1;
}

void readConfFile(confEntries& list, size_t start, const std::string& path) {
    if (logClass & LC_EXEC)
        nq_logmsg(LOG_DEBUG2, "readLocaConf() start=%zu fileName=%s", start, path.c_str());
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        nq_logmsg(LOG_ERR, "%s: failed to open %s for read.", "readLocalConf()", path.c_str());
        return;
    }
    int lineNo = 0;
    while (char* line = readNonBlankLine_(f, &lineNo, 1)) {
        std::string key, value;
        if (strlen(line) < 4095 && parseConfLine(line, &key, &value))
            setOrInsert(list, start, key, value);
    }
    fclose(f);
}

// A file name with no directory part: the names of further files come from
// a master's text.
bool plainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool parseConfLine(const char* line, std::string* key, std::string* value) {
    while (*line == ' ' || *line == '\t')
        line++;
    const char* eq = strchr(line, '=');
    const char* blank = strpbrk(line, " \t");
    if (eq == nullptr || eq == line || (blank != nullptr && blank < eq))
        return false;
    key->assign(line, static_cast<size_t>(eq - line));
    const char* v = eq + 1;
    if (*v == ' ' || *v == '\t')
        return false;
    if (*v == '\0') {
        value->clear();
        return true;
    }
    std::string rest(v);
    char* cursor = &rest[0];
    char* word = getBracketedWord_(&cursor, '"', '"');
    if (word == nullptr)
        return false;
    value->assign(word);
    while (*cursor == ' ' || *cursor == '\t')
        cursor++;
    return *cursor == '\0';
}

int readLocalConf() {
    auto list = std::make_unique<confEntries>();
    readLocalConf(list.get());
    confList = std::move(list);
    return 0;
}

int readLocalConf(confEntries* out) {
    if (out == nullptr)
        return -1;
    out->clear();
    const bool zeb = zebEnabled != 0;
    const char* dir = nqParams[zeb ? NQP_ZEB_CONFDIR : NQP_NQX_CONFDIR].value;
    confEntries* list = out;
    std::string path;
    if (zeb && getZebConfPath_(dir, &path) == 0 && fileExists(path))
        readConfFile(*list, 0, path);
    if (getNqxConfPath_(dir, &path) == 0 && fileExists(path))
        readConfFile(*list, list->size(), path);
    const std::string getKey = zeb ? "ZEB_GET_CONF" : "NQX_GET_CONF";
    std::string files;
    bool found = false;
    for (const confEntry& e : *list)
        if (e && startsWithKey(*e, getKey)) {
            files = e->substr(getKey.size() + 1);
            found = true;
        }
    if (found && strcasecmp(files.c_str(), "roq") != 0) {
        std::istringstream words(files);
        std::string word;
        while (words >> word) {
            if (word == (zeb ? "zeb.conf" : "nqx.conf"))
                continue;
            list->push_back(std::nullopt);
            char name[1100];
            snprintf(name, sizeof name, "%s/%.20s", dir != nullptr ? dir : ".", word.c_str());
            readConfFile(*list, list->size(), name);
        }
    }
    return 0;
}

const char* prepareConf4Send() {
    if (!confList)
        return nullptr;
    if (criticalConfText)
        return criticalConfText->c_str();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    snprintf(confStamp, sizeof confStamp, "%d.%d", static_cast<int>(tv.tv_sec),
             static_cast<int>(tv.tv_usec));
    try {
        auto text = std::make_unique<std::string>();
        *text += std::string("LAST_UPDATE=") + confStamp + "\n";
        *text += std::string("MROQ_STARTUP=") + masterStartupStamp + "\n";
        size_t i = 0;
        for (; i < confList->size() && (*confList)[i]; i++)
            for (const char* k : kCriticalConfKeys)
                if (startsWithKey(*(*confList)[i], k)) {
                    *text += *(*confList)[i] + "\n";
                    break;
                }
        *text += "\n";
        // Further segments, one empty line between two of them.
        bool first = true;
        for (; i < confList->size(); i++) {
            if (!(*confList)[i]) {
                if (!first)
                    *text += "\n";
                first = false;
                continue;
            }
            *text += *(*confList)[i] + "\n";
        }
        criticalConfText = std::move(text);
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "prepareConf4Send()", "malloc");
        return nullptr;
    }
    return criticalConfText->c_str();
}

const char* getConf4Send() {
    if (confStamp[0] == '\0')
        prepareConf4Send();
    return confStamp;
}

void dropCriticalConfText() {
    criticalConfText.reset();
}

// ---- The slave's side -------------------------------------------------------

namespace {

char* getConfFiles = nullptr;  // the last GET_CONF value of a master's text
int rebootOnConfChange = 0;

const char* const kTransportSecurityKeys[] = {"ZEB_DRU_TRANSPORT_SECURITY", "ZEB_DRU_TS_PARAMS",
                                              "ZEB_KD_DRU_TS_PORT", "ZEB_DEFAULT_TS_PARAMS",
                                              "ZEB_DRU_TS_PORT"};

bool fetchMode() {
    const char* v = roqParams[RQP_ZEB_GET_CONF].value;
    return v != nullptr && strcasecmp(v, "ROQ") == 0;
}

const char* confDir() {
    const char* dir = nqParams[zebEnabled ? NQP_ZEB_CONFDIR : NQP_NQX_CONFDIR].value;
    return dir != nullptr ? dir : ".";
}

const char* mainFileName() {
    return zebEnabled ? "zeb.conf" : "nqx.conf";
}

std::string confPath(const std::string& name) {
    char path[1300];
    snprintf(path, sizeof path, "%s/%.20s", confDir(), name.c_str());
    return path;
}

// The daemon's own value of a key: its parameter tables, else the
// environment.
const char* ownValue(const char* name) {
    for (configParam* table : {roqParams, nqParams})
        for (configParam* p = table; p->name != nullptr; p++)
            if (strcmp(p->name, name) == 0 && p->value != nullptr)
                return p->value;
    return getenv(name);
}

void setBothTables(const char* name, const char* value) {
    setParamValue_(name, value, nqParams);
    setRoqParamByName(name, value);
}

// Removes the first entry of key in the list's first segment.  1 removed.
int removeConfKey(confEntries& list, const std::string& key) {
    for (size_t i = 0; i < list.size() && list[i]; i++)
        if (startsWithKey(*list[i], key)) {
            list.erase(list.begin() + static_cast<long>(i));
            return 1;
        }
    return 0;
}

std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text != nullptr ? text : "");
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The next logical line of the text (continued lines joined, comments
// dropped); false at its end.
bool nextLine(char** cursor, std::string* line) {
    int n = 0;
    const char* got = readLineContStr_(cursor, &n, 1);
    if (got == nullptr)
        return false;
    line->assign(got);
    return true;
}

bool splitKey(const std::string& line, std::string* key, std::string* value) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    *key = line.substr(0, eq);
    *value = line.substr(eq + 1);
    return true;
}

std::string entryLine(const std::string& entry) {
    if (entry.find_first_of(" \t") == std::string::npos)
        return entry + "\n";
    const size_t eq = entry.find('=');
    return entry.substr(0, eq + 1) + "\"" + entry.substr(eq + 1) + "\"\n";
}

}  // namespace

int confStampChanged(const char* stamp) {
    return stamp != nullptr && strcmp(stamp, confStamp) != 0 ? 1 : 0;
}

void storeConfStamp(const char* stamp) {
    if (!confStampChanged(stamp))
        return;
    confChangedMark = 1;
    snprintf(confStamp, sizeof confStamp, "%.100s", stamp);
}

char* retrieveCriticalConf(const confEntries* list) {
    if (list == nullptr)
        return nullptr;
    std::string text;
    for (size_t i = 0; i < list->size() && (*list)[i]; i++)
        text += *(*list)[i] + "\n";
    text += "\n";
    char* out = strdup(text.c_str());
    if (out == nullptr)
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "retrieveCriticalConf()", "malloc");
    return out;
}

void setRebootOnConfChange(int flag) {
    rebootOnConfChange = flag;
}

void updateLocalConf(size_t start, const char* path) {
    static const char fname[] = "updateLocalConf()";
    if (!fetchMode()) {
        confChangedMark = 1;
        return;
    }
    if (logClass & LC_EXEC)
        nq_logmsg(LOG_DEBUG2, "updateLocalConf() start=%zu fileName=%s", start, path);
    const confEntries empty;
    const confEntries& list = confList ? *confList : empty;
    std::vector<std::string> pending;
    for (size_t i = start; i < list.size() && list[i]; i++)
        pending.push_back(*list[i]);
    auto inSegment = [&](const std::string& key, std::vector<std::string>& from) {
        for (size_t i = 0; i < from.size(); i++)
            if (startsWithKey(from[i], key))
                return static_cast<long>(i);
        return -1L;
    };

    std::string old;
    if (FILE* f = fopen(path, "r")) {
        char buf[8192];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            old.append(buf, n);
        fclose(f);
    }
    std::string out;
    size_t pos = 0;
    while (pos < old.size()) {
        size_t end = old.find('\n', pos);
        if (end == std::string::npos)
            end = old.size();
        std::string physical = old.substr(pos, end - pos);
        pos = end + 1;
        const size_t first = physical.find_first_not_of(" \t\v\f\r");
        if (first == std::string::npos) {
            out += "\n";
            continue;
        }
        if (physical[first] == '#') {
            out += physical + "\n";
            continue;
        }
        // The logical line: a backslash at the end joins the next line.
        std::string logical = physical.substr(first);
        while (!logical.empty() && logical.back() == '\\' && pos < old.size()) {
            size_t e = old.find('\n', pos);
            if (e == std::string::npos)
                e = old.size();
            logical += "\n" + old.substr(pos, e - pos);
            pos = e + 1;
        }
        std::string cleaned;
        char* cursor = &logical[0];
        if (!nextLine(&cursor, &cleaned))
            continue;
        std::string key, value;
        if (cleaned.size() >= 4095 || !parseConfLine(cleaned.c_str(), &key, &value))
            continue;  // an invalid line is dropped
        const long at = inSegment(key, pending);
        if (at >= 0) {
            out += entryLine(pending[static_cast<size_t>(at)]);
            pending.erase(pending.begin() + at);
        }
        // A key the segment lacks, or a second line of a key already
        // written, is dropped.
    }
    const bool zebFile = strstr(path, "zeb.conf") != nullptr;
    for (const std::string& entry : pending)
        if (!zebFile || entry.compare(0, 4, "ZEB_") == 0)
            out += entryLine(entry);
    // Written off the loop: nobody waits for it, and reads see it at once.
    fileEditCapture edits;
    if (rewriteFileSafely(fname, path, out, 1, nullptr) != 0) {
        nq_logmsg(LOG_ERR, "%s: failed to open %s for write", fname, path);
        return;
    }
    edits.commit(false);
    confChangedMark = 1;
}

void setRoqConfigured(int on) {
    storeRoqConfigured(on);
    // The service manager's status says what a host without its
    // configuration waits for, as long as it waits.
    setServiceWaiting(on ? nullptr : "for the master's configuration (host not configured yet)");
}

namespace {

// One critical-configuration text as it is applied to the global list:
// where the text's reading stands and what the application found.
struct confTextApply {
    confEntries& list;
    const bool fetch;
    std::string copy;  // the text, read line by line through cursor
    char* cursor;
    std::string line;
    bool ended = true;  // the text ended before the further files
    bool reboot = false;
    bool updateConf = false;
    bool simplifiedSeen = false;
    bool slaveCtrlSeen = false;
    bool tsSeen[5] = {};

    confTextApply(confEntries& l, const char* text)
        : list(l), fetch(fetchMode()), copy(text != nullptr ? text : ""), cursor(&copy[0]) {}
    // setOrInsert in segment 0; true when it changed the list.
    bool change(const std::string& key, const std::string& value) {
        if (setOrInsert(list, 0, key, value) != 1)
            return false;
        reboot = updateConf = true;
        return true;
    }
};

void logConfText(const char* text) {
    if (text != nullptr)
        nq_logmsg(LOG_INFO, "recvConfFiles: the conf data from master roq is as follows:\n%s\n",
                  text);
    else
        nq_logmsg(LOG_INFO, "recvConfFiles: the conf data from master roq is NULL.\n");
}

// A new master incarnation: find it and take its configuration again.
void forgetMasterIncarnation(const std::string& stamp) {
    if (masterStartupStamp[0] == '\0') {
        snprintf(masterStartupStamp, sizeof masterStartupStamp, "%.100s", stamp.c_str());
        return;
    }
    if (stamp == masterStartupStamp)
        return;
    setQuietResourceMap(1);
    setRoqConfigured(0);
    if (myClusterPtr != nullptr) {
        myClusterPtr->masterKnown = 0;
        myClusterPtr->prevMasterPtr = myClusterPtr->masterPtr;
        myClusterPtr->masterPtr = nullptr;
    }
    snprintf(masterStartupStamp, sizeof masterStartupStamp, "%.100s", stamp.c_str());
}

// One key of the critical section.
void applyCriticalKey(confTextApply& a, const std::string& key, const std::string& value) {
    auto setInTables = [&] {
        if (!a.change(key, value))
            return;
        setBothTables(key.c_str(), value.c_str());
        if (key == "ZEB_MASTER_LIST")
            setBothTables("NQX_MASTER_LIST", value.c_str());
    };
    if (key == "ZEB_GET_CONF") {
        if (getConfFiles != nullptr && value == getConfFiles)
            return;
        free(getConfFiles);
        getConfFiles = strdup(value.c_str());
        // The further segments belong to the old file list.
        size_t firstNull = 0;
        while (firstNull < a.list.size() && a.list[firstNull])
            firstNull++;
        a.list.resize(firstNull);
    } else if (key == "LAST_UPDATE") {
        snprintf(confStamp, sizeof confStamp, "%.100s", value.c_str());
    } else if (key == "MROQ_STARTUP") {
        forgetMasterIncarnation(value);
    } else if (key == "ZEB_KD_PORT" || key == "ZEB_DRU_PORT" || key == "ZEB_GPU_ENABLED" ||
               key == "ZEB_GPU_MAX_TRY" || key == "ZEB_MASTER_LIST" ||
               key == "ZEB_SLAVE_CTRL_REMOTE_HOST") {
        setInTables();
        if (key == "ZEB_SLAVE_CTRL_REMOTE_HOST")
            a.slaveCtrlSeen = true;
    } else if (key == "ZEB_ACTIVE_VERSION") {
        const char* own = roqParams[RQP_ZEB_ACTIVE_VERSION].value;
        if (!a.fetch && own != nullptr && value != own)
            a.reboot = true;
    } else if (key == "ZEB_SIMPLIFIED_WEM") {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s : ZEB_SIMPLIFIED_WEM has been found ...", "recvConfFiles()");
        a.simplifiedSeen = true;
        setInTables();
    } else {
        for (int k = 0; k < 5; k++)
            if (key == kTransportSecurityKeys[k]) {
                a.change(key, value);
                a.tsSeen[k] = true;
            }
    }
}

// The critical section: up to the first empty line.
void applyCriticalSection(confTextApply& a) {
    while (nextLine(&a.cursor, &a.line)) {
        if (a.line.empty()) {
            a.ended = false;
            return;
        }
        std::string key, value;
        if (splitKey(a.line, &key, &value))
            applyCriticalKey(a, key, value);
    }
}

// Keys the master no longer sends.
void applyAbsentKeys(confTextApply& a) {
    if (!a.slaveCtrlSeen) {
        const char* own = ownValue("ZEB_SLAVE_CTRL_REMOTE_HOST");
        if (own != nullptr && strcasecmp(own, "N") == 0 &&
            a.change("ZEB_SLAVE_CTRL_REMOTE_HOST", "Y"))
            setBothTables("ZEB_SLAVE_CTRL_REMOTE_HOST", "Y");
    }
    for (int k = 0; k < 5; k++)
        if (!a.tsSeen[k] && removeConfKey(a.list, kTransportSecurityKeys[k]))
            a.reboot = a.updateConf = true;
    if (!a.simplifiedSeen && simplifiedWem) {
        if (a.change("ZEB_SIMPLIFIED_WEM", "N")) {
            setBothTables("ZEB_SIMPLIFIED_WEM", "N");
        } else {
            nq_logmsg(LOG_ERR,
                      "recvConfFiles: failure to synchronize with master. Master is running under "
                      "multi-user mode.");
            ExitOnLogoff("recvConfFiles()");
        }
    }
}

// One further file: its lines of the text into its segment from segStart
// on, the file rewritten when that changed the segment.
void applyFurtherFile(confTextApply& a, const std::string& word, size_t* segStart) {
    static const char fname[] = "recvConfFiles()";
    confEntries& list = a.list;
    const bool plain = plainFileName(word);
    if (!plain)
        nq_logmsg(LOG_WARNING, "%s: file name <%s> from master roq refused: not a plain name",
                  fname, word.c_str());
    const std::string path = confPath(word);
    size_t idx = *segStart;
    if (plain) {
        while (idx < list.size() && list[idx])
            idx++;
        if (idx < list.size()) {
            idx++;
        } else {
            list.push_back(std::nullopt);
            idx = list.size();
            readConfFile(list, idx, path);
        }
        *segStart = idx;
    }
    size_t cur = idx;
    bool changed = false;
    bool closed = false;
    while (nextLine(&a.cursor, &a.line)) {
        if (a.line.empty()) {
            closed = true;
            break;
        }
        std::string key, value;
        if (!plain || !splitKey(a.line, &key, &value))
            continue;
        while (cur < list.size() && list[cur] && !startsWithKey(*list[cur], key)) {
            list.erase(list.begin() + static_cast<long>(cur));
            changed = true;
        }
        if (setOrInsert(list, cur, key, value) == 1)
            changed = true;
        cur++;
    }
    if (!closed)
        a.ended = true;
    if (!plain)
        return;
    if (closed)
        while (cur < list.size() && list[cur]) {
            list.erase(list.begin() + static_cast<long>(cur));
            changed = true;
        }
    if (changed)
        updateLocalConf(idx, path.c_str());
}

// The further files, in the order of the master's list.
void applyFurtherFiles(confTextApply& a) {
    size_t segStart = 0;
    for (const std::string& word : words(getConfFiles)) {
        if (a.ended)
            break;
        if (word == mainFileName())
            continue;
        applyFurtherFile(a, word, &segStart);
    }
}

}  // namespace

void recvConfFiles(const char* text) {
    static const char fname[] = "recvConfFiles()";
    logConfText(text);
    if (!confList)
        confList = std::make_unique<confEntries>();
    confTextApply a(*confList, text);

    applyCriticalSection(a);
    applyAbsentKeys(a);
    if (logClass & LC_EXEC)
        nq_logmsg(LOG_DEBUG2, "recvConfFiles() reboot=%d updateConf=%d", a.reboot ? 1 : 0,
                  a.updateConf ? 1 : 0);

    // Local mode writes nothing.
    if (!a.fetch) {
        if (a.reboot) {
            nq_logmsg(LOG_INFO,
                      "recvConfFiles: synchronized with master, critical changes has been made in "
                      "configuration file, reboot");
            respawnDaemon();
        }
        return;
    }
    if (a.updateConf) {
        updateLocalConf(0, confPath(mainFileName()).c_str());
        nq_logmsg(LOG_INFO, "%s: local %s has been updated according to master roq", fname,
                  mainFileName());
    }
    applyFurtherFiles(a);
    if (a.reboot && rebootOnConfChange)
        respawnDaemon();
}

void checkLocalResChanged(int count, char** names) {
    if (count < 0)
        return;
    std::vector<std::string> keys, values;
    if (theCoreListener().parseLocalResources(&keys, &values) != 0)
        return;
    std::set<std::string> local, master;
    for (size_t i = 0; i < keys.size() && i < values.size(); i++)
        if (keys[i] != "server" && keys[i] != "HOSTNAME")
            local.insert(values[i]);
    for (int i = 0; i < count; i++)
        if (names != nullptr && names[i] != nullptr)
            master.insert(names[i]);
    if (local != master)
        theCoreListener().addDynamicHostFromLoop([](int) {});
}

namespace {

// Applies what the master answered for "all": the critical text, then the
// resources it holds for this host.
void applyFetchedConf(const nqxConfFile& got) {
    std::string content;
    if (got.content != nullptr && got.fileSize > 0)
        content.assign(got.content, strnlen(got.content, static_cast<size_t>(got.fileSize)));
    recvConfFiles(got.content != nullptr ? content.c_str() : nullptr);
    checkLocalResChanged(got.count, got.lines);
}

// One fetch from the loop at a time: announcements that come while it is
// out find it out.
bool fetchOut = false;

void fetchedFromLoop(const relayAnswer& a) {
    fetchOut = false;
    bool applied = false;
    if (a.answered && a.hdr.opCode == ROQE_NO_ERR) {
        nqxConfFile got = {};
        ZEBHeader hdr = a.hdr;
        XDR x;
        xdrmem_create(&x, const_cast<char*>(a.body.data()), static_cast<u_int>(a.body.size()),
                      XDR_DECODE);
        if (xdr_nqxConfFile(&x, &got, &hdr)) {
            applyFetchedConf(got);
            applied = true;
        }
        xdr_destroy(&x);
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        xdr_nqxConfFile(&fx, &got, &hdr);
    }
    if (!applied)
        nq_logmsg(LOG_ERR, "%s: %s() failed, %s.", "syncConfFromMaster", "callRoq_",
                  a.answered ? "the master refused" : "no answer in time");
}

}  // namespace

int fetchConfFromMaster(const char* hostName, int allowReboot) {
    nqxConfFile ask = {};
    snprintf(ask.filename, sizeof ask.filename, "%s", "all");
    ask.count = -1;
    nqxConfFile got = {};
    ZEBHeader replyHdr;
    initZEBHeader_(&replyHdr);
    const int rc = callRoqSimple_(ROQ_GET_CONF, &ask, xdrCoder_<&xdr_nqxConfFile>, &got,
                                  xdrCoder_<&xdr_nqxConfFile>, hostName,
                                  callRoqWithTcp == 1 ? 4 : 0, &replyHdr);
    if (rc == 0) {
        if (allowReboot)
            setRebootOnConfChange(1);
        applyFetchedConf(got);
    }
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_nqxConfFile(&fx, &got, &replyHdr);
    return rc == 0 ? 0 : -1;
}

void syncConfFromMaster(hostNode* master, const char* stamp) {
    if (fetchMode()) {
        clusterNode* c = myClusterPtr;
        const hostNode* to =
            c != nullptr && c->masterKnown && c->masterPtr != nullptr ? c->masterPtr : master;
        if (fetchOut)
            return;
        // Asked from the loop: a master that does not answer holds this
        // exchange alone, until its deadline.
        nqxConfFile ask = {};
        snprintf(ask.filename, sizeof ask.filename, "%s", "all");
        ask.count = -1;
        if (relayStartHost("syncConfFromMaster", "", to, ROQ_GET_CONF, &ask,
                           xdrCoder_<&xdr_nqxConfFile>, relayDeadlineMs(), fetchedFromLoop) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", "syncConfFromMaster", "relayStartHost");
            return;
        }
        fetchOut = true;
        return;
    }
    storeConfStamp(stamp);
    confEntries local;
    readLocalConf(&local);
    char* text = retrieveCriticalConf(&local);
    recvConfFiles(text);
    free(text);
}

void respawnDaemon() {
    theCoreListener().reconfig();
}

char* quoteBlanks(const char* text) {
    if (text == nullptr)
        return nullptr;
    size_t blanks = 0;
    for (const char* p = text; *p; p++)
        blanks += *p == ' ';
    const size_t len = strlen(text);
    char* out = static_cast<char*>(malloc(len + 2 * blanks + 1));
    if (out == nullptr)
        return nullptr;
    char* w = out;
    for (const char* p = text; *p; p++) {
        if (*p == ' ') {
            memcpy(w, "\" \"", 3);
            w += 3;
        } else {
            *w++ = *p;
        }
    }
    *w = '\0';
    return out;
}

int countResourceBits(const uint32_t* bits) {
    if (bits == nullptr)
        return 0;
    const int words = (allInfo.nRes > 0 ? allInfo.nRes : 0) / 32 + 1;
    int n = 0;
    for (int i = 0; i < words; i++)
        n += __builtin_popcount(bits[i]);
    return n;
}

const confEntries* confListForTest_() {
    return confList.get();
}

void resetConfSync_() {
    confList.reset();
    criticalConfText.reset();
    confStamp[0] = '\0';
    masterStartupStamp[0] = '\0';
    confChangedMark = 0;
    free(getConfFiles);
    getConfFiles = nullptr;
    rebootOnConfChange = 0;
    fetchOut = false;
}
