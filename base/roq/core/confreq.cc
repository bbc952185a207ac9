// Configuration and membership requests.
//
// The configuration request is exempt from the sender gate: it serves only
// the names the system asks for ("all", "nqx.conf", "zeb.conf"), never a
// path, so no host reads other files of the configuration directory (the
// password file lives there) or, with "../", any file of the host.
// Updates and removals make no permission check of their own in the wire
// protocol; they are taken only from a server host of the local cluster
// (on a master candidate, a removal only from the master), from a port
// roqPortOk trusts and from a host reqHostOk allows.
#include "base/roq/core/confreq.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/paramrewrite.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/permcheck.h"
#include "base/roq/core/reply.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/confsync.h"
#include "msg/addr.h"
#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/rec_conf.h"
#include "msg/reghosts.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"

namespace {

struct confCacheEnt {
    std::string path;
    std::string content;  // with its terminating NUL counted in length
    int length = 0;
};

std::vector<confCacheEnt> confFileCache;
int inactiveLimit = 0;  // NQX_MASTER_HOST_INACTIVE_NUM, read once

int encodeConfFile(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_nqxConfFile(xdrs, static_cast<nqxConfFile*>(record), hdr);
}

int masterInactiveLimit() {
    if (inactiveLimit == 0) {
        const char* v = getenv("NQX_MASTER_HOST_INACTIVE_NUM");
        char* end = nullptr;
        const long n = v != nullptr ? strtol(v, &end, 10) : 0;
        inactiveLimit = v != nullptr && end != v && *end == '\0' && n >= 1 && n < 1000000
                            ? static_cast<int>(n)
                            : 4;
    }
    return inactiveLimit;
}

bool readWhole(const char* fname, const std::string& path, std::string* text, int* reply) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "fopen", path.c_str());
        *reply = ROQE_BAD_ARGS;
        return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "fstat.");
        fclose(f);
        *reply = ROQE_BAD_ARGS;
        return false;
    }
    text->assign(static_cast<size_t>(st.st_size), '\0');
    const size_t n = fread(&(*text)[0], 1, text->size(), f);
    if (ferror(f)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "fread");
        text->clear();
    } else {
        text->resize(n);
    }
    fclose(f);
    return true;
}

// The parameter lines of a text, each followed by a line feed.
std::string parameterLines(std::string text) {
    std::string out;
    char* cursor = &text[0];
    int lineNo = 0;
    while (char* line = readNonBlankLineStr_(&cursor, &lineNo, 1)) {
        out += line;
        out += '\n';
    }
    return out;
}

// The sender of an update or a removal: a server host of the local
// cluster (the master when masterOnly), a trusted port and a host that may
// control.
bool trustedSender(const char* fname, const struct sockaddr* from, bool masterOnly) {
    char text[80];
    hostNode* host = from != nullptr ? findHostNodeByPeerAddr(from, fname) : nullptr;
    bool ok = host != nullptr && myClusterPtr != nullptr && host->hostName != nullptr &&
              findHostNodeInList(myClusterPtr->hostList, host->hostName) == host;
    if (ok && masterOnly)
        ok = myClusterPtr->masterPtr == host;
    if (ok && (!roqPortOk(from) || !reqHostOk(from)))
        ok = false;
    if (!ok)
        nq_logmsg(LOG_WARNING,
                  "%s: Request from <%s> refused: not from a server host of the cluster%s or "
                  "not from a trusted port",
                  fname, addrText(from, text, sizeof text), masterOnly ? "'s master" : "");
    return ok;
}

bool hasLineBreak(const char* s) {
    return s != nullptr && strpbrk(s, "\r\n") != nullptr;
}

}  // namespace

void getConfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "getConfReq";
    const bool traced = (logClass & (LC_TRACE | LC_COMM)) != 0;
    if (confDirty) {
        dropCriticalConfText();
        confFileCache.clear();
        confDirty = 0;
    }
    nqxConfFile req = {};
    if (!xdr_nqxConfFile(xdrs, &req, reqHdr)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    {
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        xdr_nqxConfFile(&fx, &req, reqHdr);
    }
    req.filename[sizeof req.filename - 1] = '\0';
    const std::string asked = req.filename;
    if (asked != "all" && asked != "nqx.conf" && asked != "zeb.conf") {
        char text[80];
        nq_logmsg(LOG_WARNING, "%s: Request for <%.64s> from <%s> refused: not a served file",
                  fname, asked.c_str(), addrText(from, text, sizeof text));
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    std::string name = asked;
    bool appendNqx = false;
    if (zebEnabled && name == "nqx.conf")
        name = "zeb.conf";
    else if (zebEnabled && name == "zeb.conf")
        appendNqx = true;
    else if (!zebEnabled && name == "zeb.conf")
        name = "nqx.conf";
    const char* dir = nqParams[zebEnabled ? NQP_ZEB_CONFDIR : NQP_NQX_CONFDIR].value;
    if (name != "all" && dir == nullptr) {
        nq_logmsg(LOG_ERR, "%s: no configuration directory to serve %s from", fname, name.c_str());
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    const std::string path = name == "all" ? "all" : std::string(dir) + "/" + name;
    // zeb.conf with nqx.conf behind it is a text of its own: "nqx.conf",
    // read as zeb.conf alone, must not be answered with it from the cache.
    const std::string cacheKey = appendNqx ? path + "+nqx.conf" : path;

    // A dynamic server of the local cluster also learns its resources.
    std::vector<std::string> resNames;
    if (masterMe && from != nullptr) {
        hostNode* host = findHostNodeByPeerAddr(from, fname);
        if (host != nullptr && myClusterPtr != nullptr && host->hostName != nullptr &&
            findHostNodeInList(myClusterPtr->hostList, host->hostName) == host &&
            (host->hostFlags & HFLAG_DYNAMIC) && host->resBitMaps != nullptr)
            for (int i = 0; i < shortInfo.nRes && i / 32 < host->resBitWords; i++)
                if ((host->resBitMaps[i / 32] >> (i % 32)) & 1u)
                    resNames.push_back(shortInfo.resName[i]);
    }

    std::string content;
    int code = ROQE_NO_ERR;
    bool cached = false;
    for (const confCacheEnt& e : confFileCache)
        if (e.path == cacheKey && e.length > 0) {
            content = e.content;
            cached = true;
            break;
        }
    if (!cached) {
        if (!masterMe) {
            if (myClusterPtr == nullptr || !myClusterPtr->masterKnown ||
                myClusterPtr->masterPtr == nullptr) {
                if (traced)
                    nq_logmsg(LOG_DEBUG, "%s: master unknown, roq not ready.", fname);
                code = ROQE_MASTER_UNKNOWN;
            } else if (masterCandidate &&
                       myClusterPtr->masterInactivityCount > masterInactiveLimit()) {
                nq_logmsg(LOG_INFO,
                          "%s: Due to master inactive count <%d> reach the limitation <%d>", fname,
                          myClusterPtr->masterInactivityCount, masterInactiveLimit());
                code = ROQE_MASTER_UNKNOWN;
            } else {
                nqxConfFile ask = {};
                snprintf(ask.filename, sizeof ask.filename, "%s", asked.c_str());
                ask.count = -1;
                nqxConfFile got = {};
                ZEBHeader replyHdr;
                initZEBHeader_(&replyHdr);
                const int rc = callRoqSimple_(ROQ_GET_CONF, &ask, xdrCoder_<&xdr_nqxConfFile>, &got,
                                              xdrCoder_<&xdr_nqxConfFile>,
                                              myClusterPtr->masterPtr->hostName, 0, &replyHdr);
                if (rc == 0 && got.content != nullptr && got.fileSize > 0) {
                    content.assign(got.content,
                                   strnlen(got.content, static_cast<size_t>(got.fileSize)));
                } else {
                    if (traced)
                        nq_logmsg(LOG_DEBUG, "%s: callMasterTcp() failed. cc - %d", fname, rc);
                    code = rc == 0 ? int{ROQE_BAD_ARGS} : int{replyHdr.opCode};
                    if (code == ROQE_NO_ERR || code <= 0)
                        code = ROQE_MASTER_UNKNOWN;
                }
                XDR fx;
                xdrmem_create(&fx, nullptr, 0, XDR_FREE);
                xdr_nqxConfFile(&fx, &got, &replyHdr);
            }
        } else if (path == "all") {
            const char* text = prepareConf4Send();
            if (text == nullptr)
                code = ROQE_BAD_ARGS;
            else
                content = text;
        } else {
            std::string first, second;
            if (readWhole(fname, path, &first, &code)) {
                std::string nqxPath;
                if (appendNqx && getNqxConfPath_(nqParams[NQP_NQX_CONFDIR].value, &nqxPath) == 0) {
                    struct stat st;
                    if (stat(nqxPath.c_str(), &st) == 0) {
                        while (!first.empty() && first.back() == '\0')
                            first.pop_back();
                        if (readWhole(fname, nqxPath, &second, &code))
                            first += "\n" + second;
                    }
                }
                if (code == ROQE_NO_ERR) {
                    if (traced)
                        nq_logmsg(LOG_DEBUG,
                                  "%s: Master roq only send out the real parameter information, "
                                  "instead of whole file.",
                                  fname);
                    content = parameterLines(first);
                }
            }
        }
        if (code == ROQE_NO_ERR) {
            confCacheEnt e;
            e.path = cacheKey;
            e.content = content;
            e.length = static_cast<int>(content.size()) + 1;
            confFileCache.push_back(std::move(e));
        }
    }
    if (code != ROQE_NO_ERR) {
        errorBack(from, reqHdr, code, chan);
        return;
    }
    nqxConfFile reply = {};
    snprintf(reply.filename, sizeof reply.filename, "%s", asked.c_str());
    reply.content = &content[0];
    reply.fileSize = static_cast<int32_t>(content.size()) + 1;
    std::vector<char*> ptrs;
    for (std::string& n : resNames)
        ptrs.push_back(&n[0]);
    reply.count = static_cast<int32_t>(ptrs.size());
    reply.lines = ptrs.empty() ? nullptr : ptrs.data();
    long size = reply.fileSize + 16664L;
    if (!resNames.empty()) {
        size += 4;
        for (const std::string& n : resNames)
            size += static_cast<long>(n.size()) + 4;
    }
    if (traced)
        nq_logmsg(LOG_DEBUG,
                  "%s: call xdrmem_create with buff size = %ld, rsize = %d, "
                  "num_resources = %d",
                  fname, size, reply.fileSize, reply.count);
    replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, &reply, encodeConfFile,
             static_cast<int>(size));
}

void updateConfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "updateConfReq";
    confUpdateReq req = {};
    if (!xdr_confUpdateReq(xdrs, &req)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    int code = ROQE_NO_ERR;
    if (!trustedSender(fname, from, false)) {
        code = ROQE_PERM_DENIED;
    } else {
        for (int i = 0; i < req.count && code == ROQE_NO_ERR; i++) {
            const char* key = req.names != nullptr ? req.names[i] : nullptr;
            const char* value = req.values != nullptr ? req.values[i] : nullptr;
            if (key == nullptr || hasLineBreak(key) || strchr(key, '=') != nullptr ||
                hasLineBreak(value)) {
                nq_logmsg(LOG_WARNING, "%s: Parameter <%.64s> refused: a line break or '=' in it",
                          fname, key != nullptr ? key : "");
                code = ROQE_BAD_ARGS;
            }
        }
        if (code == ROQE_NO_ERR && upgradeNqxConfFile(req.count, req.names, req.values) != 1)
            code = ROQE_BAD_ARGS;
    }
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_confUpdateReq(&fx, &req);
    errorBack(from, reqHdr, code, chan);
}

void updateConfAdmins(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "updateConfAdmins";
    adminUpdateReq req = {};
    if (!xdr_adminUpdateReq(xdrs, &req)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    int code = ROQE_NO_ERR;
    if (!trustedSender(fname, from, false)) {
        code = ROQE_PERM_DENIED;
    } else {
        std::string joined;
        for (int i = 0; i < req.count && code == ROQE_NO_ERR; i++) {
            const char* n = req.names != nullptr ? req.names[i] : nullptr;
            // Names are joined by blanks into the cluster file.
            if (n == nullptr || *n == '\0' || strpbrk(n, " \t\r\n") != nullptr) {
                nq_logmsg(LOG_WARNING, "%s: Administrator name <%.64s> refused", fname,
                          n != nullptr ? n : "");
                code = ROQE_BAD_ARGS;
                break;
            }
            if (!joined.empty())
                joined += ' ';
            joined += n;
        }
        if (code == ROQE_NO_ERR &&
            (myClusterPtr == nullptr ||
             addAdminToClstFile(myClusterPtr->clusterName, joined.c_str()) != 1))
            code = ROQE_BAD_ARGS;
    }
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_adminUpdateReq(&fx, &req);
    errorBack(from, reqHdr, code, chan);
}

void removeHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "removeHostReq";
    char* name = nullptr;
    if (!xdr_hostRemoveReq(xdrs, &name)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    struct NameFree {
        char* n;
        ~NameFree() { free(n); }
    } release{name};
    if (!trustedSender(fname, from, !masterMe && masterCandidate)) {
        errorBack(from, reqHdr, ROQE_PERM_DENIED, chan);
        return;
    }
    hostNode* host = myClusterPtr != nullptr && name != nullptr
                         ? findHostNodeInList(myClusterPtr->hostList, name)
                         : nullptr;
    if (host == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Host %s not found in list", fname, name ? name : "");
        errorBack(from, reqHdr, ROQE_BAD_HOST, chan);
        return;
    }
    const int code = dynamicRemoveHost(host);
    if (code == DYNHOST_OK) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Host %s removed from cluster", fname, name);
        // Unless it stays marked, the record left the lists.
        if (!dynamicHostKeep)
            freeHostNodes(host, 0);
    }
    errorBack(from, reqHdr, code, chan);
}

void dynRmvHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "dynRmvHostReq";
    char text[80];
    nqxAuth auth = {};
    if (reqHdr->version <= 33 || !xdr_nqxAuth(xdrs, &auth, reqHdr)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    if (debugLevel == 0 && !(roqPortOk(from) && reqAdminOk(&auth))) {
        nq_logmsg(LOG_WARNING,
                  "%s: Permission denied for a request from <%s>, username <%s>, uid <%d>. This "
                  "operation must be performed by the NQX administrator or the root user, or the "
                  "current roq port is not correct.",
                  fname, addrText(from, text, sizeof text), auth.userName, auth.uid);
        errorBack(from, reqHdr, ROQE_PERM_DENIED, chan);
        return;
    }
    char* name = nullptr;
    if (!xdr_hostRemoveReq(xdrs, &name)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    struct NameFree {
        char* n;
        ~NameFree() { free(n); }
    } release{name};
    hostNode* host = myClusterPtr != nullptr && name != nullptr
                         ? findHostNodeInList(myClusterPtr->hostList, name)
                         : nullptr;
    int code = ROQE_BAD_HOST;
    if (host == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Host %s not found in list", fname, name ? name : "");
    } else {
        code = dynamicRemoveHost(host);
        if (code == DYNHOST_OK) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: Host %s removed from cluster", fname, name);
            // A record that left the lists is nobody's any more.
            if (!dynamicHostKeep)
                freeHostNodes(host, 0);
        }
    }
    if (replyMsg(fname, from, reqHdr, chan, code, nullptr, nullptr, 512) != 0)
        nq_logmsg(LOG_ERR,
                  "%s: Error sending dynamic removed host acknowledgement to %s (len=%d), "
                  "failed : %m",
                  fname, addrText(from, text, sizeof text), 512);
}

void regHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "regHostReq";
    static int floatHosts = -1;
    if (floatHosts < 0) {
        const char* v = nqParams[NQP_NQX_REG_FLOAT_HOSTS].value;
        floatHosts = v != nullptr && (*v == 'y' || *v == 'Y') ? 1 : 0;
    }
    char* text = nullptr;
    if (!xdrHeapString_(xdrs, &text, 1024)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    std::string name = text != nullptr ? text : "";
    free(text);
    std::string sid;
    bool hasSid = false;
    if (const size_t colon = name.find(':'); colon != std::string::npos) {
        sid = name.substr(colon + 1);
        name.resize(colon);
        hasSid = true;
    }
    if (logClass & (LC_EXEC | LC_TRACE))
        nq_logmsg(LOG_DEBUG2, "%s: Recieved float host registration request from: %s", fname,
                  name.c_str());
    if (!floatHosts) {
        if (masterMe) {
            hostNode* known = findHostNodeByName(name.c_str());
            if (known != nullptr && !known->floatClient) {
                errorBack(from, reqHdr, ROQE_REG_STATIC, chan);
                return;
            }
        } else {
            const char* getConf = nqParams[NQP_ZEB_GET_CONF].value;
            const char* share = nqParams[NQP_NQB_SHAREDIR].value;
            struct stat st;
            if ((getConf == nullptr || strcasecmp(getConf, "ROQ") != 0) && share != nullptr &&
                stat(share, &st) == 0) {
                errorBack(from, reqHdr, ROQE_NO_ERR, chan);
                return;
            }
        }
    }
    if (updRegHostsCacheFile(name.c_str(), from, hasSid ? sid.c_str() : nullptr) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "updRegHostsCacheFile");
        errorBack(from, reqHdr, ROQE_REG_FAILED, chan);
        return;
    }
    errorBack(from, reqHdr, ROQE_NO_ERR, chan);
}

int updRegHostsCacheFile(const char* hostName, const struct sockaddr* peer, const char* sid) {
    static const char fname[] = "updRegHostsCacheFile";
    char addr[128];
    if (peer == nullptr || sockaddr_ntop(peer, addr, sizeof addr, 0) == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: sockaddr_pton() failed", fname);
        return -1;
    }
    const int rc = updateRegHostsCacheFileMapItem(hostName, addr, sid);
    if (rc < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %s.", fname, "updateRegHostsCacheFileMapItem",
                  "registering host's SID does not match");
        return -1;
    }
    if (rc == 1)
        return 0;
    const int dumped = dumpRegHostsCacheFile();
    if (dumped < 0) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: %s failed", fname, "dumpRegHostsCacheFile");
        return dumped;
    }
    return 0;
}

void resetConfReq_() {
    confFileCache.clear();
    inactiveLimit = 0;
}
