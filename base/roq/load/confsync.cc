// Configuration synchronisation, the master's side.  The list keeps the
// segments apart with empty slots; a key occurs once per segment, a later
// line of the same segment replacing the earlier value in place.
#include "base/roq/load/confsync.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "util/callrecord.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"

int confDirty = 0;
char confStamp[101] = "";
char masterStartupStamp[101] = "";

namespace {

// One entry "KEY=value", or an empty slot that starts a further segment.
using confEntry = std::optional<std::string>;

std::unique_ptr<std::vector<confEntry>> confList;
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
int setOrInsert(std::vector<confEntry>& list, size_t start, const std::string& key,
                const std::string& value) {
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

void readConfFile(std::vector<confEntry>& list, size_t start, const std::string& path) {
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
    const bool zeb = zebEnabled != 0;
    const char* dir = nqParams[zeb ? NQP_ZEB_CONFDIR : NQP_NQX_CONFDIR].value;
    auto list = std::make_unique<std::vector<confEntry>>();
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
    confList = std::move(list);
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

void resetConfSync_() {
    confList.reset();
    criticalConfText.reset();
    confStamp[0] = '\0';
    masterStartupStamp[0] = '\0';
    confDirty = 0;
}

int confStampChanged(const char* confText) {
    (void)confText;
    return 0;
}

void syncConfFromMaster(hostNode* master) {
    recordCall("syncConfFromMaster(%s)", master && master->hostName ? master->hostName : "");
}
