// The live reconfiguration request and the new master's re-read of the
// live cluster file.
#include "base/roq/core/livereconf.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/core/heldanswer.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/startup.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "liveconf/linelisten.h"
#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "liveconf/roqinit.h"
#include "msg/addr.h"
#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/xdrutil.h"
#include "util/confread.h"
#include "util/filerewrite.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

const char kGeneric[] = "Roq encounter with an error during handling the request";
enum { kMsgSize = 0x4000 };

confKey gHostKeys[] = {{"hostname", nullptr, 0}, {"model", nullptr, 1}, {"type", nullptr, 2},
                       {"server", nullptr, 3},   {"r1m", nullptr, 4},   {"mem", nullptr, 5},
                       {"swp", nullptr, 6},      {"tmp", nullptr, 7},   {"resources", nullptr, 8},
                       {nullptr, nullptr, -1}};

// Text that may reach the cluster file: no control characters, no "#",
// brackets balanced.
bool fileSafe(const char* s) {
    if (s == nullptr)
        return true;
    std::vector<char> open;
    for (const char* p = s; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '#')
            return false;
        if (c == '(' || c == '[')
            open.push_back(static_cast<char>(c));
        else if (c == ')' || c == ']') {
            if (open.empty() || open.back() != (c == ')' ? '(' : '['))
                return false;
            open.pop_back();
        }
    }
    return open.empty();
}

bool requestSafe(const nqxLiveConf* req) {
    if (!fileSafe(req->identity))
        return false;
    for (int i = 0; i < req->nParams; i++)
        if (!fileSafe(req->keys[i]) || !fileSafe(req->values[i]))
            return false;
    return true;
}

// Frees the host key table's values and a decoded request at scope end.
struct requestScope {
    nqxLiveConf wire = {};
    bool decoded = false;
    ~requestScope() {
        freeKeyListValues(gHostKeys);
        if (decoded)
            freeupNqxLiveConf(&wire);
    }
};

}  // namespace

void dumpNqxLiveConf(const char* caller, int level, const nqxLiveConf* req) {
    if (req == nullptr)
        return;
    const char* what = req->identity ? req->identity : "";
    nq_logmsg(level, "%s: ******* Begin %s *******", caller, what);
    if (req->action == LIC_ACTION_CREATE)
        nq_logmsg(level, "%s: action: Lic_ACTION_CREATE", caller);
    else if (req->action == LIC_ACTION_DELETE)
        nq_logmsg(level, "%s:  action: Lic_ACTION_DELETE", caller);
    if (req->object_type == LIC_OBJECT_HOST)
        nq_logmsg(level, "%s: object_type: LiC_OBJECT_HOST", caller);
    nq_logmsg(level, "%s: identity: %s", caller, what);
    nq_logmsg(level, "%s: Params: ", caller);
    for (int i = 0; i < req->nParams; i++)
        nq_logmsg(level, "%s:   %s=%s", caller, req->keys[i] ? req->keys[i] : "",
                  req->values[i] ? req->values[i] : "");
    nq_logmsg(level, "%s: ******* End %s *******", caller, what);
}

int LiC_nqReq2NqbReq(const nqxLiveConf* wire, liveconfigReq* out, confKey* keys) {
    static const char fn[] = "LiC_nqReq2NqbReq";
    if (wire == nullptr || out == nullptr || keys == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: NULL input parameter", fn);
        return -1;
    }
    out->action = wire->action;
    out->objectType = wire->object_type;
    out->identity = wire->identity ? wire->identity : "";
    out->keyValues.clear();
    for (int i = 0; i < wire->nParams; i++) {
        const char* k = wire->keys[i] ? wire->keys[i] : "";
        const char* v = wire->values[i] ? wire->values[i] : "";
        if (i > 0)
            out->keyValues += " ;";
        out->keyValues += std::string(k) + "=" + v;
        setKeyValue(keys, k, v);
    }
    if (keys[0].value == nullptr)
        keys[0].value = strdup(out->identity.c_str());
    return 0;
}

int LiC_roqConfMappingReq(confKey* keys, int keyCount, const liveconfigReq* req, int format,
                          int mode, char* msg) {
    static const char fn[] = "LiC_roqConfMappingReq";
    if (keys == nullptr || req == nullptr)
        return -1;
    if (req->action != LIC_ACTION_DELETE) {
        bool any = false;
        for (int i = 0; i < keyCount && keys[i].key != nullptr; i++)
            any = any || keys[i].value != nullptr;
        if (!any)
            return -1;
    }
    if (!LiC_checkObjectActions(req, msg))
        return -1;
    LiC_setReqTime(static_cast<int64_t>(time(nullptr)));
    liveconfigReq effective = *req;
    if ((req->action == LIC_ACTION_UPDATE || req->action == LIC_ACTION_ADDMEMBER) &&
        LiC_checkObjectExist(req->objectType, req->identity.c_str()) != 0)
        effective.action = LIC_ACTION_CREATE;
    if (LiC_confMappingReq(keys, keyCount, &effective, format, mode) != 0) {
        if (LiC_getPersistFailFlag() != 0)
            fmtErrMsg_(LOG_ERR, fn, msg, "%s", LiC_getErrMsg());
        LiC_removeLastReq();
        return -1;
    }
    return 0;
}

hostNode* LiC_addHost(const char* officialName, hostEntry* entry, const struct sockaddr* addr,
                      int n, char** keys, char** values, char* msg) {
    static const char fn[] = "LiC_addHost";
    if (LiC_debugOn())
        nq_logmsg(LOG_DEBUG, "%s: Call addHost() to add the new host node to HOSTLIST for <%s>", fn,
                  officialName ? officialName : "");
    // The join path of the host table builds the entry, adds the record,
    // counts it and keeps the cluster's checksum as every addition does.
    int out = 0;
    hostNode* host =
        dynamicAddHost(officialName, entry, addr, n, keys, values, &out, 0, time(nullptr));
    if (host == nullptr) {
        if (out == DYNHOST_BAD_ENTRY)
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "createHostEntry");
        fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
    }
    return host;
}

int LiC_createHostRoq(const liveHostPair* pair, char* msg) {
    static const char fn[] = "LiC_createHostRoq";
    if (pair == nullptr || pair->req == nullptr || pair->req->identity == nullptr ||
        pair->officialName == nullptr || myClusterPtr == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: Empty parameters", fn);
        fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
        return -1;
    }
    const nqxLiveConf* req = pair->req;
    struct addrinfo* list = ns_getAddrinfoByName_(req->identity);
    if (list == nullptr) {
        fmtErrMsg_(LOG_DEBUG, fn, msg, "<%s> is not a valid host name", req->identity);
        return -1;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> release(list, ns_freeAddrinfo_);
    if (findClientNodeInCluster(myClusterPtr, pair->officialName) != nullptr ||
        findHostNodeInList(myClusterPtr->hostList, pair->officialName) != nullptr) {
        fmtErrMsg_(LOG_DEBUG, fn, msg, "Host <%s> already exists", req->identity);
        return -1;
    }
    if (LiC_debugOn())
        nq_logmsg(LOG_DEBUG, "%s: oconf create host=%s ", fn, pair->officialName);
    hostNode* host = LiC_addHost(pair->officialName, nullptr, list->ai_addr, req->nParams,
                                 req->keys, req->values, msg);
    if (host == nullptr)
        return -1;
    if (dynamicAddResourceMap(nullptr, host, 1, req->nParams, req->keys, req->values, 0) != 0) {
        fmtErrMsg_(LOG_DEBUG, fn, msg, "Fail in adding resources for host <%s>",
                   pair->officialName);
        return -1;
    }
    return 0;
}

namespace {
// The answer of a live reconfiguration, once its files are on disk.
void answerLiveReconf(const struct sockaddr* from, ZEBHeader* reqHdr, int chan, char* msg, int kind,
                      bool ok, const char* official);
}  // namespace

void LiC_liveReconfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fn[] = "LiC_liveReconfReq";
    std::shared_ptr<char[]> msgBuf(new (std::nothrow) char[kMsgSize]());
    char* msg = msgBuf.get();
    // The files the request changes are written off the loop; the answer
    // waits until they are on disk.
    fileEditCapture edits;
    requestScope scope;
    liveconfigReq req;
    int kind = -1;
    bool ok = false, hostCreated = false;
    char peerText[65] = "<unknown>";
    char official[1025] = "";
    std::string identity;

    [&] {
        if (msg == nullptr)
            return;
        if (!masterMe) {
            nq_logmsg(LOG_ERR, "%s: I am not the master roq", fn);
            fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
            return;
        }
        if (sockaddr_ntop(from, peerText, sizeof peerText, 1) == nullptr)
            snprintf(peerText, sizeof peerText, "<unknown>");
        char peerName[1025];
        if (peerNameOffLoop(from, peerName, sizeof peerName) == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "ns_getHostNameBySockaddr_");
            fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
            return;
        }
        nqxAuth auth = {};
        if (!xdr_nqxAuth(xdrs, &auth, reqHdr)) {
            nq_logmsg(LOG_ERR, "%s: xdr_nqxAuth() bad data from %s", fn, peerText);
            fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
            return;
        }
        free(auth.cred);
        // The administrator test judges the account the kernel proves,
        // never the name the block declares.
        nqxAuth proven = auth;
        bool permitted = debugLevel != 0 ||
                         (myHostPtr != nullptr && isSameHost_(peerName, myHostPtr->hostName) &&
                          senderIsLocal_(from) && reqAdminAuthProven(from, chan, &proven));
        if (!permitted) {
            if (refusalMayLog(fn, from))
                nq_logmsg(LOG_WARNING, "%s: Permission denied for a request from <%s>, uid <%d>",
                          fn, peerText, auth.uid);
            fmtErrMsg_(LOG_DEBUG, fn, msg, "Permission denied");
            return;
        }
        if (!xdr_nqxLiveConf(xdrs, &scope.wire, reqHdr)) {
            nq_logmsg(LOG_ERR, "%s: xdr_nqxLiveConf() bad data from %s", fn, peerText);
            fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
            return;
        }
        scope.decoded = true;
        if (LiC_debugOn()) {
            nq_logmsg(LOG_DEBUG, "%s: Receive ROQ_LIVE_CONF request from <%s>", fn, peerText);
            dumpNqxLiveConf(fn, LOG_DEBUG, &scope.wire);
        }
        if (!requestSafe(&scope.wire)) {
            nq_logmsg(LOG_WARNING,
                      "%s: refused a request from <%s>: a value is not fit for the "
                      "cluster file",
                      fn, peerText);
            fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
            return;
        }
        if (!LiC_isPersistDisabled()) {
            const char* dir = roqParams[RQP_NQX_LIVE_CONFDIR].value;
            if (LiC_checkWorkingDir(dir ? dir : "") == 0)
                LiC_CheckObjectConfControlSum();
        }
        if (LiC_getPersistFailFlag() != 0) {
            fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", LiC_getErrMsg());
            kind = LiC_getPersistFailFlag();
            return;
        }
        identity = scope.wire.identity ? scope.wire.identity : "";
        if (ns_getHostNameByName_(identity.c_str(), official, sizeof official) == nullptr) {
            fmtErrMsg_(LOG_DEBUG, fn, msg, "<%s> is not a valid host name", identity.c_str());
            return;
        }
        if (LiC_nqReq2NqbReq(&scope.wire, &req, gHostKeys) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_nqReq2NqbReq");
            fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
            return;
        }
        dump_liveconfigReq(&req);
        LiC_recordReq(&req);
        if (req.objectType != LIC_OBJECT_HOST) {
            LiC_removeLastReq();
            ok = true;
            return;
        }
        if (req.action != LIC_ACTION_CREATE) {
            nq_logmsg(LOG_ERR, "%s: Invalid action for host", fn);
            fmtErrMsg_(LOG_DEBUG, fn, msg, "%s", kGeneric);
            LiC_removeLastReq();
            return;
        }
        if (LiC_debugOn())
            nq_logmsg(LOG_DEBUG, "%s: oconf create host=%s", fn, official);
        liveHostPair pair = {&scope.wire, official};
        if (LiC_createHostRoq(&pair, msg) != 0) {
            LiC_removeLastReq();
            return;
        }
        hostCreated = true;
        if (LiC_roqConfMappingReq(gHostKeys, 9, &req, 0, 1, msg) != 0) {
            fmtErrMsg_(LOG_DEBUG, fn, msg, "#ROQ PARTIAL#");
            LiC_setPersistFailFlag(LIC_PS_INCOMPLETE, nullptr);
            return;
        }
        ok = true;
    }();

    if (msg == nullptr) {
        liveConfReply reply = {-1, nullptr, const_cast<char*>("")};
        replyMsg(fn, from, reqHdr, chan, 1, &reply, xdrCoder_<&xdr_liveConfReply>, 512);
        return;
    }
    const sockaddr_storage peer = heldPeer(from);
    const ZEBHeader hdr = *reqHdr;
    const std::string officialName = official;
    holdAnswerForEdits(edits.commit(), chan, [=](bool written, bool answerable) {
        ZEBHeader h = hdr;
        if (!written) {
            fmtErrMsg_(LOG_DEBUG, fn, msgBuf.get(), "%s", kGeneric);
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "LiC_dumpConfFile");
        }
        if (answerable)
            answerLiveReconf(reinterpret_cast<const struct sockaddr*>(&peer), &h, chan,
                             msgBuf.get(), written ? kind : -1, ok && written,
                             officialName.c_str());
        if (hostCreated)
            announceNewHost(officialName.c_str());
    });
}

namespace {

void answerLiveReconf(const struct sockaddr* from, ZEBHeader* reqHdr, int chan, char* msg, int kind,
                      bool ok, const char* official) {
    static const char fn[] = "LiC_liveReconfReq";
    hostInfoRec* info = nullptr;
    liveConfReply reply = {kind, nullptr, msg};
    unsigned size = kMsgSize;
    if (ok) {
        info = getHostInfoReplay(official, reqHdr, nullptr);
        if (info != nullptr) {
            reply.kind = 0;
            reply.hostInfo = info;
            size += hostInfoReplySize(info);
        } else {
            fmtErrMsg_(LOG_DEBUG, fn, msg, "#ROQ PARTIAL#");
            reply.kind = -1;
        }
    }
    replyMsg(fn, from, reqHdr, chan, 1, &reply, xdrCoder_<&xdr_liveConfReply>,
             static_cast<int>(size));
    if (info != nullptr)
        freeHostInfoReplay(info);
}

}  // namespace

int LiC_createHostFromKeyList(const confKey* keys, char* msg) {
    std::vector<char*> k, v;
    std::string identity;
    for (int t = 0; gHostKeys[t].key != nullptr; t++)
        for (int i = 0; keys[i].key != nullptr; i++)
            if (strcasecmp(keys[i].key, gHostKeys[t].key) == 0 && keys[i].value != nullptr &&
                k.size() < 9) {
                k.push_back(strdup(gHostKeys[t].key));
                v.push_back(strdup(keys[i].value));
                if (k.back() == nullptr || v.back() == nullptr) {
                    for (size_t j = 0; j < k.size(); j++) {
                        free(k[j]);
                        free(v[j]);
                    }
                    return -1;
                }
                if (t == 0)
                    identity = keys[i].value;
                break;
            }
    char official[1025];
    if (!identity.empty() && myClusterPtr != nullptr &&
        ns_getHostNameByName_(identity.c_str(), official, sizeof official) != nullptr &&
        findClientNodeInCluster(myClusterPtr, official) == nullptr &&
        findHostNodeInList(myClusterPtr->hostList, official) == nullptr) {
        nqxLiveConf req = {};
        req.action = LIC_ACTION_CREATE;
        req.object_type = LIC_OBJECT_HOST;
        req.identity = const_cast<char*>(identity.c_str());
        req.nParams = static_cast<int32_t>(k.size());
        req.keys = k.data();
        req.values = v.data();
        liveHostPair pair = {&req, official};
        LiC_createHostRoq(&pair, msg);
    }
    for (size_t j = 0; j < k.size(); j++) {
        free(k[j]);
        free(v[j]);
    }
    return 0;
}

int LiC_readClusterFile4NewMaster(const char* path) {
    static const char fn[] = "LiC_readClusterFile4NewMaster";
    FILE* fp = path ? confOpen(path, "r") : nullptr;
    if (fp == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "confOpen", path ? path : "");
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(fp, fclose);
    int lineNum = 0;
    for (char* rest; (rest = getBeginLineWarning(fp, &lineNum, path)) != nullptr;) {
        char* word = readNextWord_(&rest);
        if (word == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Keyword expected after Begin, ignoring section", fn,
                      path, lineNum);
            doSkipSection(fp, &lineNum, path, "unknown");
            continue;
        }
        if (strcasecmp(word, "host") != 0) {
            doSkipSection(fp, &lineNum, path, word);
            continue;
        }
        confKey* keys = hostSectionKeys();
        if (keys == nullptr)
            return -1;
        char* line = readNonBlankLine_(fp, &lineNum, 1);
        if (line == nullptr)
            return -1;
        int check = checkKeywordLine4Host(line, keys, path, lineNum);
        if (check == -1 || check == -2) {
            freeKeyListValues(keys);
            return -1;
        }
        std::unique_ptr<char[]> msg(new char[kMsgSize]());
        while ((line = readNonBlankLine_(fp, &lineNum, 1)) != nullptr) {
            if (atSectionEnd(line, path, &lineNum, "host"))
                break;
            if (fillColumnValues(keys, line) < 0) {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): values do not match keys for section host, "
                          "ignoring line",
                          fn, path, lineNum);
                continue;
            }
            LiC_createHostFromKeyList(keys, msg.get());
            freeKeyListValues(keys);
            if (msg[0] != '\0') {
                nq_logmsg(LOG_ERR, "%s: %s", fn, msg.get());
                msg[0] = '\0';
            }
        }
        freeKeyListValues(keys);
        return 0;
    }
    return -1;
}

void LiC_reloadClusterFile4NewMaster() {
    const char* dir = roqParams[RQP_NQX_LIVE_CONFDIR].value;
    if (dir == nullptr || *dir == '\0' || myClusterPtr == nullptr ||
        myClusterPtr->clusterName == nullptr)
        return;
    std::string path, base;
    FILE* fp = nullptr;
    for (const char* kind : {"zeb", "nqx"}) {
        base = std::string(kind) + ".cluster." + myClusterPtr->clusterName;
        path = std::string(dir) + "/" + base;
        if ((fp = confOpen(path.c_str(), "r")) != nullptr)
            break;
    }
    if (fp == nullptr)
        return;
    LiC_confMappingFree();
    LiC_setLiveClusterPath(path.c_str());
    const char* thread = roqParams[RQP_NQX_LIVE_CONF_THREAD].value;
    LiC_roqInit(dir, 1, thread != nullptr && strcasecmp(thread, "Y") == 0 ? 1 : 0, base.c_str());
    LiC_feedFile(LIC_CLUSTER_LINE_LIST, fp);
    fclose(fp);
    LiC_readClusterFile4NewMaster(path.c_str());
}
