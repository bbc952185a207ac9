// Live requests: names, the supported-actions matrix, the request list,
// history records and the dispatcher.
#include "liveconf/livereq.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>

#include "liveconf/linelisten.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "liveconf/testhooks.h"
#include "util/logger.h"
#include "util/strutil.h"

const int LiC_supportedActions[LIC_OBJECT_COUNT][7] = {
    {0, 0, 1, 0, 0, 0, 0},  // user
    {1, 1, 1, 1, 1, 0, 0},  // usergroup
    {0, 0, 1, 1, 0, 0, 0},  // host
    {1, 1, 1, 0, 0, 0, 0},  // hostgroup
    {0, 0, 0, 0, 0, 0, 0},  // hostpartition
    {1, 1, 1, 0, 0, 0, 0},  // queue
    {1, 1, 1, 1, 1, 0, 0},  // limit
    {0, 0, 0, 0, 0, 0, 0},  // application
    {0, 0, 0, 0, 0, 0, 0},  // computeunit
    {1, 1, 1, 0, 0, 0, 0},  // gpool
    {1, 1, 1, 1, 1, 0, 0},  // serviceclass
    {0, 0, 1, 1, 1, 0, 0},  // advance reservation
    {1, 1, 1, 1, 1, 0, 0},  // resourceMap
    {1, 1, 1, 1, 1, 0, 0},  // resource reservation
    {1, 1, 1, 1, 1, 0, 0},  // host
};

namespace {

struct reqModule {
    std::string listName;
    std::list<std::unique_ptr<LiC_reqEntry>> entries;
    int64_t reqTime = 0;
};

reqModule& rm() {
    static reqModule m;
    return m;
}

const char* const kTypeNames[LIC_OBJECT_COUNT] = {"user",          "usergroup",
                                                  "host",          "hostgroup",
                                                  "hostpartition", "queue",
                                                  "limit",         "application",
                                                  "computeunit",   "gpool",
                                                  "serviceclass",  "advance reservation",
                                                  "resourceMap",   "resource reservation",
                                                  "host"};

// The value of the key in the mirror, as history shows it.
std::string mirrorValue(const liveconfigReq* req, const char* key) {
    LiC_item* item = LiC_findEntryFromHashTbl(req->objectType, req->identity.c_str());
    itemInfoList* where;
    itemInfoList::iterator first, last;
    if (item == nullptr || LiC_findEntryFromItem(item, key, &where, &first, &last) != 0)
        return "";
    std::string s;
    for (auto it = first;; ++it) {
        s += LiC_elementText(*it);
        if (it == last)
            break;
    }
    // A backslash that ends a line goes, with the line end and indentation.
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\') {
            size_t j = i + 1;
            while (j < s.size() && (s[j] == ' ' || s[j] == '\t'))
                j++;
            if (j < s.size() && (s[j] == '\n' || s[j] == '\r')) {
                while (j < s.size() && strchr(" \t\r\n", s[j]))
                    j++;
                i = j - 1;
                continue;
            }
        }
        out += s[i];
    }
    size_t b = out.find_first_not_of(" \t\r\n()");
    size_t e = out.find_last_not_of(" \t\r\n()");
    return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

}  // namespace

const char* LiC_actionName(int action, int objectType) {
    switch (action) {
        case 0:
            return "addmember";
        case 1:
            return "rmmember";
        case 2:
            return "update";
        case 3:
            return objectType == LIC_OBJECT_HOST ? "add" : "create";
        case 4:
            return "delete";
        case 6:
            return "disable";
        default:
            return "unknown";
    }
}

const char* LiC_objectTypeName(int objectType) {
    return objectType >= 0 && objectType < LIC_OBJECT_COUNT ? kTypeNames[objectType] : "unknown";
}

std::string LiC_supportedActionsText() {
    char cell[32];
    std::string out;
    for (int a = 0; a <= 4; a++) {
        snprintf(cell, sizeof cell, "%-10s", LiC_actionName(a, LIC_OBJECT_HOST));
        out += cell;
    }
    out += "\n";
    for (int t = 0; t < LIC_OBJECT_COUNT; t++) {
        for (int a = 0; a <= 4; a++) {
            snprintf(cell, sizeof cell, "%-10s", LiC_supportedActions[t][a] ? "Y" : "-");
            out += cell;
        }
        out += "\t#";
        out += kTypeNames[t];
        out += "\n";
    }
    return out;
}

int LiC_checkObjectActions(const liveconfigReq* req, char* msg) {
    static const char fn[] = "LiC_checkObjectActions";
    if (req == nullptr || req->action < 0 || req->action > 6 || req->objectType < 0 ||
        req->objectType >= LIC_OBJECT_COUNT) {
        fmtErrMsg_(LOG_DEBUG, fn, msg, "invalid Live Reconfig Request");
        dump_liveconfigReq(req);
        return 0;
    }
    int column = req->action == LIC_ACTION_DELETE2 ? LIC_ACTION_DELETE : req->action;
    int ok = req->action == LIC_ACTION_DISABLE ? 0 : LiC_supportedActions[req->objectType][column];
    if (!ok)
        fmtErrMsg_(
            LOG_DEBUG, fn, msg, "Live reconfiguration does not support <%s> for the object <%s> ",
            LiC_actionName(req->action, req->objectType), LiC_objectTypeName(req->objectType));
    return ok;
}

void dump_liveconfigReq(const liveconfigReq* req) {
    static const char fn[] = "dump_liveconfigReq";
    if (!LiC_debugOn())
        return;
    if (req == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: recieving a NULL Live Reconfig request", fn);
        return;
    }
    nq_logmsg(LOG_DEBUG, "%s: recieving a Live Reconfig request", fn);
    nq_logmsg(LOG_DEBUG, "%s: identity = %s (%s)", fn, req->identity.c_str(),
              LiC_objectTypeName(req->objectType));
    nq_logmsg(LOG_DEBUG, "%s: action = %s", fn, LiC_actionName(req->action, req->objectType));
    nq_logmsg(LOG_DEBUG, "%s: key-value string = %s", fn, req->keyValues.c_str());
    nq_logmsg(LOG_DEBUG, "%s: comments string = %s", fn, req->comments.c_str());
    nq_logmsg(LOG_DEBUG, "%s: seq number = [%d]", fn, req->seqNo);
}

confKey* copyKeyList(const confKey* keys, int count) {
    if (keys == nullptr || count < 0)
        return nullptr;
    auto* copy = static_cast<confKey*>(calloc(static_cast<size_t>(count) + 1, sizeof(confKey)));
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "copyKeyList", "calloc");
        return nullptr;
    }
    for (int i = 0; i < count && keys[i].key != nullptr; i++) {
        copy[i].key = strdup(keys[i].key);
        copy[i].value = keys[i].value ? strdup(keys[i].value) : nullptr;
        copy[i].position = keys[i].position;
    }
    return copy;
}

void freeKeyList(confKey* keys) {
    if (keys == nullptr)
        return;
    for (int i = 0; keys[i].key != nullptr; i++) {
        free(keys[i].value);
        free(const_cast<char*>(keys[i].key));
    }
    free(keys);
}

int LiC_initReqList(const char* name) {
    rm().entries.clear();
    rm().listName = name ? name : "";
    return 0;
}

std::unique_ptr<liveconfigReq> copyLiveConfReq(const liveconfigReq* req) {
    if (req == nullptr)
        return nullptr;
    try {
        return std::make_unique<liveconfigReq>(*req);
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "copyLiveConfReq", "calloc");
        return nullptr;
    }
}

void freeLiveConfReq(std::unique_ptr<liveconfigReq> req) {
    req.reset();
}

LiC_reqEntry* LiC_recordReq(const liveconfigReq* req) {
    std::unique_ptr<liveconfigReq> copy = copyLiveConfReq(req);
    if (copy == nullptr)
        return nullptr;
    auto e = std::make_unique<LiC_reqEntry>();
    e->req = std::move(*copy);
    e->req.seqNo = 0;
    rm().entries.push_back(std::move(e));
    return rm().entries.back().get();
}

void LiC_removeLastReq() {
    if (!rm().entries.empty())
        rm().entries.pop_back();
}

size_t LiC_reqCount() {
    return rm().entries.size();
}

void LiC_setReqTime(int64_t t) {
    rm().reqTime = t;
}

int64_t LiC_getReqTime() {
    return rm().reqTime;
}

int LiC_logHistory(LiC_reqEntry* entry, const liveconfigReq* req, const confKey* keys,
                   int64_t reqTime, const char* requester) {
    static const char fn[] = "LiC_logHistory";
    if (entry == nullptr) {
        if (rm().entries.empty())
            return -1;
        entry = rm().entries.front().get();
    }
    if (req == nullptr)
        return -1;
    LiC_objectConf* oc = LiC_getObjectConf(req->objectType);
    if (oc == nullptr) {
        entry->status |= 1;
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_getObjectConf");
        LiC_setPersistFailFlag(LIC_PS_INTERNAL, nullptr);
        return -1;
    }
    LiC_histRecord h;
    h.objectType = req->objectType;
    h.identity = req->identity;
    h.action = req->action == LIC_ACTION_ADDMEMBER || req->action == LIC_ACTION_RMMEMBER
                   ? LIC_ACTION_UPDATE
                   : req->action;
    for (int i = 0; keys != nullptr && keys[i].key != nullptr; i++) {
        if (keys[i].value == nullptr)
            continue;
        std::string upperKey = keys[i].key;
        for (char& c : upperKey)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (req->action != LIC_ACTION_CREATE && upperKey.find("NAME") != std::string::npos)
            continue;
        std::string v;
        if (req->action == LIC_ACTION_CREATE && req->objectType == 14)
            v = keys[i].value;
        else
            v = mirrorValue(req, keys[i].key);
        if (!h.changedKeys.empty())
            h.changedKeys += "; ";
        h.changedKeys += std::string(keys[i].key) + "=" + (v.empty() ? "-" : v);
    }
    h.fileName = oc->fileName;
    entry->hist.push_back(h);
    if (reqTime > entry->reqTime)
        entry->reqTime = reqTime;
    if (entry->requester.empty() && requester != nullptr)
        entry->requester = requester;
    return 0;
}

int LiC_confMappingReq(confKey* keys, int keyCount, const liveconfigReq* req, int format,
                       int mode) {
    static const char fn[] = "LiC_confMappingReq";
    (void)keyCount;
    if (!LiC_persistEnabled())
        return 0;
    if (req == nullptr)
        return -1;
    bool failed = false;
    if (mode == 1) {
        char msg[4096] = "";
        int rc;
        switch (req->action) {
            case LIC_ACTION_ADDMEMBER:
                rc = LiC_addMember(keys, req, msg);
                break;
            case LIC_ACTION_RMMEMBER:
                rc = LiC_RmMember(keys, req, msg);
                break;
            case LIC_ACTION_UPDATE:
                rc = LiC_Update(keys, req, msg);
                break;
            case LIC_ACTION_CREATE:
                rc = LiC_create(keys, req, format, msg);
                break;
            case LIC_ACTION_DELETE:
                rc = LiC_Delete(keys, req, msg);
                break;
            default:
                rc = -1;
                break;
        }
        LiC_objectConf* oc = nullptr;
        if (rc != 0) {
            LiC_setPersistFailFlag(LIC_PS_INTERNAL, nullptr);
            nq_logmsg(LOG_WARNING,
                      "%s: Failed to handle request. actions<%d>, object_type<%d>, "
                      "identity<%s>, key_value<%s>",
                      fn, req->action, req->objectType, req->identity.c_str(),
                      req->keyValues.c_str());
            failed = true;
        } else if ((oc = LiC_getObjectConf(req->objectType)) == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_getObjectConf");
            LiC_setPersistFailFlag(LIC_PS_INTERNAL, nullptr);
            failed = true;
        } else if (LiC_dumpConfFile(oc) != 0) {
            std::string live = LiC_getLivePath();
            nq_logmsg(LOG_ERR, "%s: dump file failed. file name:<%s>", fn,
                      (live.empty() ? oc->fileName : live + "/" + oc->fileName).c_str());
            failed = true;
        }
    }
    if (mode != 4 && mode != 5 && LiC_logHistory(nullptr, req, keys, LiC_getReqTime(), nullptr))
        failed = true;
    if (!rm().entries.empty()) {
        LiC_reqEntry* first = rm().entries.front().get();
        first->status |= failed || mode == 5 ? 4 : 2;
        // No history writer in this process: the records go with the entry.
        rm().entries.pop_front();
    }
    return failed ? -1 : 0;
}

void LiC_resetReqs_() {
    rm().entries.clear();
    rm().listName.clear();
    rm().reqTime = 0;
}
