// Configuration requests: the parameter files served to the hosts that
// take their configuration from the master, and the parameter and
// administrators' updates of the administration tools.  Dynamic membership
// (joins, leaves, removals and their notices, registrations) is
// membership.cc's.
//
// The configuration request is exempt from the sender gate: it serves only
// the names the system asks for ("all", "nqx.conf", "zeb.conf"), never a
// path, so no host reads other files of the configuration directory (the
// password file lives there) or, with "../", any file of the host.
// Updates and removals make no permission check of their own in the wire
// protocol; they are taken only from a server host that the cluster file
// configures (on a master candidate, a removal only from the master),
// proven to come from root there (reqRootProven) and from a host reqHostOk
// allows (trustedSender, which membership.cc's removals share).
#include "base/roq/core/confreq.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/paramrewrite.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/heldanswer.h"
#include "base/roq/core/reconfig.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/relay.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/tcpconn.h"
#include "msg/addr.h"
#include "msg/callroq.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "util/confread.h"
#include "util/filerewrite.h"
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

// A setting a request may write into the parameter file: one of the
// daemon's tuning settings, which change neither whom the daemon trusts nor
// what it loads, runs, opens or listens on as root (no debug level, master
// list, port, directory, library, plug-in, program, path, privileged-port,
// TCP, float-client, key or authentication setting).  Whether its value is
// one the next start takes is the rewrite's to judge, on the whole file.
bool updatableSetting(const char* key) {
    static const char* const kWritable[] = {
        "NQX_WQ_NETWORK_UPDATE_INTERVAL",
        "NQX_LOG_MASK",
        "ZEB_LOG_MASK",
        "NQX_LOG_MASK_ROQ",
        "NQX_TIME_ROQ",
        "ZEB_TIME_ROQ",
        "ZEB_LOG_MAX_SIZE",
        "ZEB_LOG_MAX_ROTATE",
        "NQX_ROQ_MULTICORE_ADJUST",
        "ZEB_ROQ_PERF_LOG_INTERVAL",
        "ZEB_DISABLE_UNRESOLVABLE_HOST",
        "ZEB_DEFINE_NCPUS",
        "NQX_ENABLE_DUALCORE",
        "ZEB_ENABLE_DUALCORE",
        "ZEB_ROQ_PG_SMOOTH_FACTOR",
        "NQX_XDR_BUFFER_SIZE",
        "ZEB_MASTER_ANN_BUF_SIZE",
        "NQX_DAEMON_NICE_ROQ",
        "ZEB_ROQ_NETWORK_UNAVAIL_RETRY",
        "ZEB_ROQ_NO_SROQ_CONF_FOR_UNREACH_HOST",
        "NQX_EROQ_BLOCKTIME",
        "ZEB_EROQ_BLOCKTIME",
        "NQX_EROQ_RESTARTS",
        "ZEB_EROQ_RESTARTS",
        "NQX_DYNAMIC_HOST_TIMEOUT",
        "ZEB_DYNAMIC_HOST_TIMEOUT",
        "NQX_DYNAMIC_HOST_WAIT_TIME",
        "ZEB_DYNAMIC_HOST_WAIT_TIME",
        "NQX_DYNAMIC_HOST_KEEP",
        "DAEMON_SHUTDOWN_DELAY",
        "NQX_MASTER_NSLOOKUP_TIMEOUT",
        "NQX_STRICT_RESREQ",
        "NQX_MAX_TRY_ADD_HOST",
        "ZEB_ESROQ_TIMEOUT",
        "NQX_WINDOWS_HOST_TYPES",
        "NQX_ROQ_UDP_QUEUE",
        "NQX_HPC_EXTENSIONS",
        "NQX_WQ_NETWORK_NUM",
        "ZEB_SOLARIS_DISABLE_HWLOC",
        "ZEB_EVENT_MASK",
        "NQX_LOCAL_RESOURCES",
        "ZEB_LOCAL_RESOURCES",
        "NQX_CONF_RETRY_MAX",
        "ZEB_CONF_RETRY_MAX",
        "NQX_CONF_RETRY_INT",
        "ZEB_CONF_RETRY_INT",
        "NQX_ROQ_STARTUP_RETRY_TIMES",
        "NQX_ROQ_STARTUP_RETRY_INTERVAL",
        "NQX_LIVE_CONF_THREAD",
        "ZEB_GPU_ENABLED",
        "ZEB_GPU_MAX_TRY",
        "NQB_QTA_TIMEOUT",
        "NQX_CRAYLINUX_FRONT_NODES_POLL_INTERVAL",
    };
    if (key == nullptr || *key == '\0' || !isParamInTable_(key, roqParams))
        return false;
    for (const char* k : kWritable)
        if (strcmp(k, key) == 0)
            return true;
    return false;
}

// A setting the daemon's environment gives: a start with the same
// environment (a reconfiguration's) takes it over the file's value.  The
// orchestration layer's settings come from the environment only in its
// mode.
bool setByEnvironment(const char* key) {
    return getenv(key) != nullptr && (zebEnabled || strncmp(key, "ZEB_", 4) != 0);
}

// True when one of the strings of an update's rows, which begin at start,
// carries a NUL byte: its decoded copy ends there, and would write less
// than was sent.  The stream is left where it was.
bool updateHoldsNul(XDR* xdrs, u_int start) {
    const u_int end = xdr_getpos(xdrs);
    bool nul = false;
    int count = 0;
    if (!xdr_setpos(xdrs, start) || !xdr_int(xdrs, &count)) {
        nul = true;
    } else {
        std::string bytes;
        for (long i = 0; i < 2L * count && !nul; i++) {
            u_int len = 0;
            if (!xdr_u_int(xdrs, &len) || len > xdrBytesLeft_(xdrs)) {
                nul = true;
                break;
            }
            bytes.assign(len, '\0');
            if (len > 0 && !xdr_opaque(xdrs, &bytes[0], len)) {
                nul = true;
                break;
            }
            nul = memchr(bytes.data(), '\0', len) != nullptr;
        }
    }
    xdr_setpos(xdrs, end);
    return nul;
}

// An administrator's name as the cluster file's reader takes it: one word
// of printable characters that opens no comment, quote or group.
bool plainAdminName(const char* n) {
    if (n == nullptr || *n == '\0' || strlen(n) > 255)
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(n); *p; p++)
        if (*p <= 0x20 || *p >= 0x7f || strchr("#\"'()[]=", *p) != nullptr)
            return false;
    return true;
}

}  // namespace

// The sender of an update or a removal: a server host of the cluster file
// (the master when masterOnly), proven to be root there (by a connection:
// a datagram's reserved port proves nothing, whatever address it bears),
// and a host that may control.  Root of a host that joined at run time changes nothing
// but that host.
bool trustedSender(const char* fname, const struct sockaddr* from, bool masterOnly, int chan) {
    char text[80];
    hostNode* host = from != nullptr ? findHostNodeByPeerAddr(from, fname) : nullptr;
    bool ok = host != nullptr && myClusterPtr != nullptr && host->hostName != nullptr &&
              !(host->hostFlags & HFLAG_DYNAMIC) &&
              findHostNodeInList(myClusterPtr->hostList, host->hostName) == host;
    if (ok && masterOnly)
        ok = myClusterPtr->masterPtr == host;
    // The record names no user: only root of that host may send it.
    if (ok && (!reqRootProven(from, chan, 0) || !reqHostOk(from)))
        ok = false;
    if (!ok && refusalMayLog(fname, from))
        nq_logmsg(LOG_WARNING,
                  "%s: Request from <%s> refused: not from a server host of the cluster%s or "
                  "not from a trusted port (another host's root over TCP only)",
                  fname, addrText(from, text, sizeof text), masterOnly ? "'s master" : "");
    return ok;
}

namespace {

// The configuration reply: the file's text and, for a dynamic server of
// the cluster, its resource names.
void sendConf(const char* fname, const struct sockaddr* from, const ZEBHeader* reqHdr, int chan,
              const std::string& asked, std::string content, std::vector<std::string> resNames) {
    const bool traced = (logClass & (LC_TRACE | LC_COMM)) != 0;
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

// Clients waiting for the master's answer to a configuration request this
// slave relays.  One exchange per file: later clients asking for the same
// file wait for the same answer.  Each sender has a share of the waiting
// places, so one client cannot take them all.
struct confWaiter {
    std::string key;  // the cache key of the file
    std::string asked;
    std::string sender;
    sockaddr_storage from;
    sockaddr_storage local;  // the address a datagram came to
    ZEBHeader hdr;
    int chan;         // the request's connection, or -1
    unsigned ticket;  // the connection's (tcpAnswerLater)
};
std::vector<confWaiter> confWaiters;

void answerWaiter(const confWaiter& w, int code, const std::string& content) {
    static const char fname[] = "getConfReq";
    const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&w.from);
    if (w.chan >= 0 && !tcpAwaitsAnswer(w.chan, w.ticket))
        return;  // the connection went meanwhile
    const sockaddr_storage served = udpReqLocalAddr;
    if (w.chan < 0)
        setUdpReqLocalAddr(w.local);
    if (code != ROQE_NO_ERR)
        errorBack(from, &w.hdr, code, w.chan);
    else
        sendConf(fname, from, &w.hdr, w.chan, w.asked, content, {});
    if (w.chan < 0)
        setUdpReqLocalAddr(served);
    else
        tcpAnswered(w.chan);
}

// The master's answer for the file: kept, and given to every client that
// waits for it.
void confRelayDone(const std::string& key, const relayAnswer& a) {
    static const char fname[] = "getConfReq";
    std::string content;
    int code = ROQE_MASTER_UNKNOWN;
    if (a.answered && a.hdr.opCode == ROQE_NO_ERR && !a.body.empty()) {
        nqxConfFile got = {};
        ZEBHeader hdr = a.hdr;
        XDR x;
        xdrmem_create(&x, const_cast<char*>(a.body.data()), static_cast<u_int>(a.body.size()),
                      XDR_DECODE);
        if (xdr_nqxConfFile(&x, &got, &hdr) && got.content != nullptr && got.fileSize > 0) {
            content.assign(got.content, strnlen(got.content, static_cast<size_t>(got.fileSize)));
            code = ROQE_NO_ERR;
        }
        xdr_destroy(&x);
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        xdr_nqxConfFile(&fx, &got, &hdr);
    } else if (a.answered && a.hdr.opCode > 0 && a.hdr.opCode != ROQE_NO_ERR) {
        code = a.hdr.opCode;
    }
    if (code != ROQE_NO_ERR && (logClass & (LC_TRACE | LC_COMM)))
        nq_logmsg(LOG_DEBUG, "%s: callMasterTcp() failed. cc - %d", fname, code);
    if (code == ROQE_NO_ERR) {
        confCacheEnt e;
        e.path = key;
        e.content = content;
        e.length = static_cast<int>(content.size()) + 1;
        confFileCache.push_back(std::move(e));
    }
    std::vector<confWaiter> mine;
    for (auto it = confWaiters.begin(); it != confWaiters.end();) {
        if (it->key == key) {
            mine.push_back(*it);
            it = confWaiters.erase(it);
        } else {
            ++it;
        }
    }
    for (const confWaiter& w : mine)
        answerWaiter(w, code, content);
}

void relayConfReq(const struct sockaddr* from, const ZEBHeader* reqHdr, int chan,
                  const std::string& asked, const std::string& key) {
    static const char fname[] = "getConfReq";
    confWaiter w;
    w.key = key;
    w.asked = asked;
    w.sender = relaySenderOf(from);
    memset(&w.from, 0, sizeof w.from);
    memcpy(&w.from, from, static_cast<size_t>(sockAddrLen_(from)));
    w.local = udpReqLocalAddr;
    w.hdr = *reqHdr;
    w.chan = chan;
    w.ticket = 0;
    int mine = 0;
    bool asking = false;
    for (const confWaiter& o : confWaiters) {
        mine += o.sender == w.sender ? 1 : 0;
        asking |= o.key == key;
    }
    if (mine >= kRelaysPerSender || confWaiters.size() >= kRelaysMax) {
        errorBack(from, reqHdr, ROQE_IGNORED, chan);
        return;
    }
    if (!asking) {
        nqxConfFile ask = {};
        snprintf(ask.filename, sizeof ask.filename, "%s", asked.c_str());
        ask.count = -1;
        if (relayStartHost(fname, w.sender, myClusterPtr->masterPtr, ROQ_GET_CONF, &ask,
                           xdrCoder_<&xdr_nqxConfFile>, relayDeadlineMs(),
                           [key](const relayAnswer& a) { confRelayDone(key, a); }) != 0) {
            errorBack(from, reqHdr, ROQE_MASTER_UNKNOWN, chan);
            return;
        }
    }
    if (chan >= 0)
        w.ticket = tcpAnswerLater(chan);
    confWaiters.push_back(w);
}

}  // namespace

void getConfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "getConfReq";
    const bool traced = (logClass & (LC_TRACE | LC_COMM)) != 0;
    if (takeConfDirty()) {
        dropCriticalConfText();
        confFileCache.clear();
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
        if (refusalMayLog(fname, from))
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
            } else if (from == nullptr ||
                       (findHostNodeByPeerAddr(from, fname) == nullptr && !senderIsLocal_(from))) {
                // Relaying takes an exchange with the master: a host
                // outside the cluster is never relayed for.
                code = ROQE_NON_NQX_HOST;
            } else {
                // The master's answer comes back through the loop: this
                // daemon serves everyone else meanwhile.
                relayConfReq(from, reqHdr, chan, asked, cacheKey);
                return;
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
    sendConf(fname, from, reqHdr, chan, asked, content, resNames);
}

namespace {

// The update waiting for the start's check of its new text, which runs
// beside the loop: the daemon serves everyone else meanwhile, and a
// connection stays open for its answer (tcpAnswerLater).  One at a time.
struct updateWaiter {
    sockaddr_storage from;
    sockaddr_storage local;  // the address a datagram came to
    ZEBHeader hdr;
    int chan;         // -1 for a datagram
    unsigned ticket;  // the connection's (tcpAnswerLater)
    paramFileUpdate update;
};
std::vector<updateWaiter> updateWaiters;
int updateCheckMs = 0;  // 0: no check of the start's (the reading alone judges)

void answerUpdate(const updateWaiter& w, int code) {
    const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&w.from);
    // A requester that closed its connection meanwhile cannot be told, but
    // what it asked for stands, as when any other answer is lost.
    if (w.chan >= 0 && !tcpAwaitsAnswer(w.chan, w.ticket))
        return;
    const sockaddr_storage served = udpReqLocalAddr;
    if (w.chan < 0)
        setUdpReqLocalAddr(w.local);
    errorBack(from, &w.hdr, code, w.chan);
    if (w.chan < 0)
        setUdpReqLocalAddr(served);
    else
        tcpAnswered(w.chan);
}

// The update written off the loop and answered once it is on disk (or its
// write failed): 1, else code's refusal.
void writeThenAnswer(const paramFileUpdate& update, const struct sockaddr* from,
                     const ZEBHeader* reqHdr, int chan) {
    fileEditCapture edits;
    const int code = writeParamFileUpdate(update) == 1 ? ROQE_NO_ERR : ROQE_BAD_ARGS;
    answerCodeWhenWritten(edits.commit(), from, reqHdr, chan, code, ROQE_NO_ERR, ROQE_BAD_ARGS);
}

// The update's new text is judged: written and answered 1 when the start's
// check passes it (or none is asked for), else refused with 6 and nothing
// written.  false when its answer waits for the check, which it started.
bool judgeUpdate(const struct sockaddr* from, const ZEBHeader* reqHdr, int chan,
                 paramFileUpdate update, int* code) {
    static const char fname[] = "updateConfReq";
    if (updateCheckMs <= 0 || update.after == update.before) {
        writeThenAnswer(update, from, reqHdr, chan);
        return false;
    }
    if (paramCheckStart(update.path.c_str(), update.before, update.after, updateCheckMs) != 0) {
        nq_logmsg(LOG_WARNING, "%s: the update is refused: %s could not be checked.", fname,
                  update.path.c_str());
        *code = ROQE_BAD_ARGS;
        return true;
    }
    updateWaiter w = {};
    memcpy(&w.from, from, static_cast<size_t>(sockAddrLen_(from)));
    w.local = udpReqLocalAddr;
    w.hdr = *reqHdr;
    w.chan = chan;
    w.ticket = chan >= 0 ? tcpAnswerLater(chan) : 0;
    w.update = std::move(update);
    updateWaiters.push_back(std::move(w));
    return false;
}

}  // namespace

void checkParamUpdates(int checkMs) {
    // The check ends inside the time the library's update calls wait, so
    // that the requester hears the verdict.
    updateCheckMs = std::min(checkMs, static_cast<int>(ROQ_UPDATE_CHECK_MS));
}

int paramUpdateWaitMs() {
    return paramCheckRunning() ? 50 : -1;
}

void serveParamUpdate() {
    static const char fname[] = "upgradeNqxConfFile";
    if (!paramCheckRunning())
        return;
    const int verdict = paramCheckPoll(0);
    if (verdict == 1)
        return;
    std::vector<updateWaiter> waiters;
    waiters.swap(updateWaiters);
    for (const updateWaiter& w : waiters) {
        if (verdict == -2) {
            nq_logmsg(LOG_WARNING,
                      "%s: the update is refused: the check of %s as it would be written did not "
                      "end within its time.",
                      fname, w.update.path.c_str());
            answerUpdate(w, ROQE_BAD_ARGS);
            continue;
        }
        if (verdict != 0) {
            nq_logmsg(LOG_WARNING,
                      "%s: the update is refused: %s as it would be written does not pass the "
                      "check of the next start.",
                      fname, w.update.path.c_str());
            answerUpdate(w, ROQE_BAD_ARGS);
            continue;
        }
        // What it asked for is written whether or not it can still be told.
        const sockaddr_storage served = udpReqLocalAddr;
        if (w.chan < 0)
            setUdpReqLocalAddr(w.local);
        const int chan = w.chan >= 0 && !tcpAwaitsAnswer(w.chan, w.ticket) ? -2 : w.chan;
        if (chan == -2) {
            fileEditCapture edits;
            writeParamFileUpdate(w.update);
            edits.commit(false);
        } else {
            writeThenAnswer(w.update, reinterpret_cast<const struct sockaddr*>(&w.from), &w.hdr,
                            chan);
        }
        if (w.chan < 0)
            setUdpReqLocalAddr(served);
    }
}

void updateConfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "updateConfReq";
    confUpdateReq req = {};
    const u_int start = xdr_getpos(xdrs);
    if (!xdr_confUpdateReq(xdrs, &req)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    int code = ROQE_NO_ERR;
    bool answerNow = true;
    if (!trustedSender(fname, from, false, chan)) {
        code = ROQE_PERM_DENIED;
    } else if (paramCheckRunning()) {
        // The check of another update's text is under way: this one's
        // would be judged against a file about to change.
        if (refusalMayLog(fname, from))
            nq_logmsg(LOG_INFO, "%s: busy: the check of another update is under way", fname);
        code = ROQE_IGNORED;
    } else if (updateHoldsNul(xdrs, start)) {
        nq_logmsg(LOG_WARNING, "%s: Update refused: a name or value holds a NUL byte", fname);
        code = ROQE_BAD_ARGS;
    } else {
        for (int i = 0; i < req.count && code == ROQE_NO_ERR; i++) {
            const char* key = req.names != nullptr ? req.names[i] : nullptr;
            if (!updatableSetting(key)) {
                nq_logmsg(LOG_WARNING,
                          "%s: Parameter <%.64s> refused: not a setting a request may change",
                          fname, key != nullptr ? key : "");
                code = ROQE_BAD_ARGS;
            } else if (setByEnvironment(key)) {
                nq_logmsg(LOG_WARNING,
                          "%s: Parameter <%.64s> refused: the daemon's environment sets it, and a "
                          "start with that environment reads its value there, not in the file",
                          fname, key);
                code = ROQE_BAD_ARGS;
            }
        }
        paramFileUpdate update;
        if (code == ROQE_NO_ERR &&
            prepareParamFileUpdate(req.count, req.names, req.values, &update) != 1)
            code = ROQE_BAD_ARGS;
        if (code == ROQE_NO_ERR)
            answerNow = judgeUpdate(from, reqHdr, chan, std::move(update), &code);
    }
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_confUpdateReq(&fx, &req);
    if (answerNow)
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
    if (!trustedSender(fname, from, false, chan)) {
        code = ROQE_PERM_DENIED;
    } else {
        std::string joined;
        for (int i = 0; i < req.count && code == ROQE_NO_ERR; i++) {
            const char* n = req.names != nullptr ? req.names[i] : nullptr;
            // Names are joined by blanks into the cluster file.
            if (!plainAdminName(n)) {
                nq_logmsg(LOG_WARNING, "%s: Administrator name <%.64s> refused", fname,
                          n != nullptr ? n : "");
                code = ROQE_BAD_ARGS;
                break;
            }
            if (!joined.empty())
                joined += ' ';
            joined += n;
        }
        if (code == ROQE_NO_ERR) {
            // Written off the loop; answered once on disk.
            fileEditCapture edits;
            if (myClusterPtr == nullptr ||
                addAdminToClstFile(myClusterPtr->clusterName, joined.c_str()) != 1)
                code = ROQE_BAD_ARGS;
            XDR fx;
            xdrmem_create(&fx, nullptr, 0, XDR_FREE);
            xdr_adminUpdateReq(&fx, &req);
            answerCodeWhenWritten(edits.commit(), from, reqHdr, chan, code, ROQE_NO_ERR,
                                  ROQE_BAD_ARGS);
            return;
        }
    }
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_adminUpdateReq(&fx, &req);
    errorBack(from, reqHdr, code, chan);
}

void resetConfReq_() {
    confFileCache.clear();
    inactiveLimit = 0;
    confWaiters.clear();
    updateWaiters.clear();
    updateCheckMs = 0;
}
