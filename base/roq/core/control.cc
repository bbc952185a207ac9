// Control requests.
//
// What a request changes is decided only after the permission checks; a
// request that is refused or cannot be decoded changes nothing.  Log files
// that a debug request names stay inside the log directory, and the names
// of the external programs' environment values it may set are plain words,
// because both come from the network.
#include "base/roq/core/control.h"

#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/paramsync.h"
#include "base/roq/core/periodic.h"
#include "base/roq/core/reconfig.h"
#include "base/roq/core/shutdown.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/tcpconn.h"
#include "msg/addr.h"
#include "msg/auth.h"
#include "msg/initenv.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/nsdump.h"
#include "msg/nsreverse.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "nt/daemonutil.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/procutil.h"
#include "wmc/wmc.h"

int roqAuditFlag = 0;
long roqAuditUid = 0;

namespace {

enum { MODE_ACTIVE = 0, MODE_LOWEST_PRIO = 1, MODE_INACTIVE = 2 };

const char* row(int r) {
    return roqParams[r].value;
}

void setRow(int r, const char* value) {
    setRoqParamRow(r, value);
}

// The requester's identity as the request declares it.
struct requester {
    bool withAuth = false;
    nqxAuth auth = {};
    int uid = -1;
    const char* name() const { return withAuth ? auth.userName : ""; }
    int id() const { return withAuth ? auth.uid : uid; }
};

// Releases what decoding the block allocated.
void freeAuth(requester* r, ZEBHeader* hdr) {
    if (!r->withAuth)
        return;
    XDR x;
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    xdr_nqxAuth(&x, &r->auth, hdr);
    r->withAuth = false;
}

// Decodes the block (version 34 on) or the bare uid (older requesters).
bool decodeRequester(XDR* xdrs, ZEBHeader* hdr, requester* r, const char* fname,
                     const struct sockaddr* from, bool logBadData) {
    char text[80];
    if (hdr->version >= ZEB_PROTOCOL_VERSION) {
        if (!xdr_nqxAuth(xdrs, &r->auth, hdr)) {
            if (logBadData && (logClass & LC_TRACE))
                nq_logmsg(LOG_DEBUG, "%s: xdr_nqxAuth() bad data from %s", fname,
                          addrText(from, text, sizeof text));
            return false;
        }
        r->withAuth = true;
        return true;
    }
    int32_t uid = 0;
    if (!xdr_int32_t(xdrs, &uid)) {
        if (logBadData && (logClass & LC_TRACE))
            nq_logmsg(LOG_DEBUG, "%s: xdr_int() bad data from %s", fname,
                      addrText(from, text, sizeof text));
        return false;
    }
    r->uid = uid;
    return true;
}

void logPermissionDenied(const char* fname, const struct sockaddr* from, const requester& r,
                         bool portTested) {
    char text[80];
    const char* tail = portTested ? " or the current roq port is not correct." : ".";
    if (!refusalMayLog(fname, from))
        return;
    if (r.withAuth)
        nq_logmsg(LOG_WARNING,
                  "%s: Permission denied for a request from <%s>, username <%s>, uid <%d>. This "
                  "operation must be performed by the NQX administrator or the root user%s",
                  fname, addrText(from, text, sizeof text), r.auth.userName, r.auth.uid, tail);
    else
        nq_logmsg(LOG_WARNING,
                  "%s: Permission denied for a request from <%s>, uid <%d>. This operation must "
                  "be performed by the NQX administrator or the root user%s",
                  fname, addrText(from, text, sizeof text), r.uid, tail);
}

// 1 when the sender is proven to act for the declared user and that
// account is an administrator; the declaration is kept for the log.
bool provenAdmin(const struct sockaddr* from, int chan, requester* r) {
    if (r->withAuth) {
        nqxAuth proven = r->auth;
        return reqAdminAuthProven(from, chan, &proven);
    }
    int uid = r->uid;
    return reqClaimProven(from, chan, &uid, nullptr, 0, 0) && isAdminUid(uid);
}

bool debugSenderOk(const struct sockaddr* from, int chan) {
    if (senderIsLocal_(from)) {
        const int owner = senderSocketOwner_(from, chan);
        return owner == 0 || (owner > 0 && isAdminUid(owner));
    }
    return reqRootProven(from, chan, 0) != 0;
}

void logNotFromMaster(const char* fname, const struct sockaddr* from) {
    if (!refusalMayLog(fname, from))
        return;
    char name[256], text[80];
    const char* who = peerNameOffLoop(from, name, sizeof name);
    nq_logmsg(LOG_WARNING,
              "%s: control request from host %s (%s) refused: ZEB_SLAVE_CTRL_REMOTE_HOST is N, so "
              "this host takes control requests only from the hosts of %s_MASTER_LIST and from "
              "itself.",
              fname, who != nullptr ? who : "(its address has no name)",
              addrText(from, text, sizeof text), paramPrefix);
}

// A host that is no master candidate knows no other hosts than those of
// the master list (it reads no cluster file), so a control request from
// any other host is not proven there.  Said by the sender's name, with the
// rule; true when the sender is such a host.
bool refusedAsNotACandidate(const char* fname, const struct sockaddr* from) {
    if (masterCandidate || from == nullptr || senderIsLocal_(from))
        return false;
    const hostNode* known = findHNbyAddr(from);
    if (known != nullptr && getMasterListIndex_(known->hostName) >= 0)
        return false;
    // The name is looked up only for a line that is logged: a flood of
    // such requests costs no look-up each.
    if (refusalMayLog(fname, from)) {
        char name[256], text[80];
        const char* who = peerNameOffLoop(from, name, sizeof name);
        nq_logmsg(LOG_WARNING,
                  "%s: Permission denied for a request from host %s (%s): this host is not a "
                  "master candidate and takes control requests only from the hosts of "
                  "%s_MASTER_LIST and from root on this host.",
                  fname, who != nullptr ? who : "(its address has no name)",
                  addrText(from, text, sizeof text), paramPrefix);
    }
    return true;
}

// The permission pattern of the administrative requests: a reply code
// (1 accepted, 6, 9 or 35).
int decideAdmin(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, requester* r,
                const char* fname, bool logBadData, int chan) {
    if (!decodeRequester(xdrs, hdr, r, fname, from, logBadData))
        return ROQE_BAD_ARGS;
    if (debugLevel != 0)
        return ROQE_NO_ERR;
    // A sender that ZEB_SLAVE_CTRL_REMOTE_HOST=N refuses whoever it is
    // hears that reason, whether or not its user could be proven here.
    const bool hostOk = reqHostOk(from) != 0;
    if (!provenAdmin(from, chan, r)) {
        if (!hostOk) {
            logNotFromMaster(fname, from);
            return ROQE_NOT_FROM_MASTER;
        }
        if (!refusedAsNotACandidate(fname, from))
            logPermissionDenied(fname, from, *r, true);
        return ROQE_PERM_DENIED;
    }
    if (!hostOk) {
        logNotFromMaster(fname, from);
        return ROQE_NOT_FROM_MASTER;
    }
    return ROQE_NO_ERR;
}

// A bare reply header; 0 when sent, -1 (logged by the reply path) when not.
int ack(const char* fname, const struct sockaddr* from, const ZEBHeader* hdr, int code, int chan) {
    char buf[64];
    const int len = encodeReplyHeader(fname, hdr, code, buf, sizeof buf);
    if (len < 0)
        return -1;
    return sendReply(fname, buf, len, from, hdr, chan);
}

void logSendFailure(const char* fmt, const char* fname, const struct sockaddr* from) {
    char text[80];
    nq_logmsg(LOG_ERR, fmt, fname, addrText(from, text, sizeof text), 0);
}

// The opening of a handler that names its requester in its lines: the
// trace line, and the requester's address as text in where.
void enterHandler(const char* fname, const struct sockaddr* from, char (&where)[80]) {
    addrText(from, where, sizeof where);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Entering...", fname);
}

// The closing of the mode and EROQ handlers: the acknowledgement, a line
// naming the request when it cannot be sent, and the credentials released.
void ackAndRelease(const char* fname, const char* what, const struct sockaddr* from,
                   ZEBHeader* reqHdr, int reply, int chan, requester* r) {
    if (ack(fname, from, reqHdr, reply, chan) < 0) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Error sending %s request to %s (len=%d), %s failed : %m", fname,
                  what, addrText(from, text, sizeof text), 0, what);
    }
    freeAuth(r, reqHdr);
}

// The log directory of the daemon now, without a trailing '/'.
std::string logDirectory() {
    const char* dir = row(RQP_ZEB_LOGDIR);
    if (dir == nullptr || *dir == '\0')
        dir = row(RQP_NQX_LOGDIR);
    std::string d = dir != nullptr ? dir : "";
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

bool hasDotDot(const std::string& path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(pos, end - pos, "..") == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

// Splits a log file name that a request gives into its directory and its
// last part.  The directory must be the log directory or one inside it;
// a name without '/' lies in the log directory.  false when it lies
// elsewhere.
bool splitLogName(const std::string& name, std::string* dir, std::string* base) {
    const std::string logDir = logDirectory();
    const size_t slash = name.rfind('/');
    // The file's own name: no control character, never "." or "..".
    auto plainBase = [](const std::string& b) {
        for (unsigned char c : b)
            if (c < 0x20 || c == 0x7f)
                return false;
        return b != ".." && b != ".";
    };
    if (slash == std::string::npos) {
        *dir = logDir;
        *base = name;
        return plainBase(name);
    }
    *dir = name.substr(0, slash);
    *base = name.substr(slash + 1);
    if (hasDotDot(name) || logDir.empty() || logDir[0] != '/' || !plainBase(*base))
        return false;
    while (dir->size() > 1 && dir->back() == '/')
        dir->pop_back();
    // Directly in the log directory: never in a directory below it that
    // someone else may have made.
    return *dir == logDir;
}

// The mask parameter that debug requests change.
int maskRow() {
    const char* v = row(RQP_NQX_LOG_MASK_ROQ);
    return v != nullptr && isValidLogMaskName_(v) ? RQP_NQX_LOG_MASK_ROQ : RQP_ZEB_LOG_MASK;
}

void mirrorLogPairs() {
    static const int pairs[][2] = {{RQP_NQX_LOGDIR, RQP_ZEB_LOGDIR},
                                   {RQP_NQX_LOG_MASK, RQP_ZEB_LOG_MASK},
                                   {RQP_NQX_DEBUG_ROQ, RQP_ZEB_DEBUG_ROQ},
                                   {RQP_NQX_TIME_ROQ, RQP_ZEB_TIME_ROQ}};
    for (const auto& p : pairs)
        mirrorRoqParamRows(p[0], p[1]);
}

// The VM-provisioning module's debug log follows the daemon's class for
// it (VR).
void switchWmcDebug() {
    if (logClass2 != nullptr && logClass2[LC2_VR])
        wmc_enable_debug();
    else
        wmc_disable_debug();
}

// Holds the log writer's lock for a scope.
struct logWriterGuard {
    logWriterGuard() { lockLogWriter_(); }
    ~logWriterGuard() { unlockLogWriter_(); }
    logWriterGuard(const logWriterGuard&) = delete;
    logWriterGuard& operator=(const logWriterGuard&) = delete;
};

// The settings part of a debug request; its reply code.
int applyDebugReq(const debugReq& req) {
    static const char fname[] = "roqDebugReq";
    logWriterGuard guard;
    if (req.opCode == 16) {
        const char* host = req.targetHost != nullptr ? req.targetHost : "";
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG,
                      "%s: ROQ_HOSTCACHE request received. logFileName=%s, target host=%s", fname,
                      req.logFileName[0] ? req.logFileName : "null", *host ? host : "null");
        std::string path;
        if (req.logFileName[0] != '\0') {
            std::string dir, base;
            if (!splitLogName(req.logFileName, &dir, &base) || base.empty()) {
                nq_logmsg(LOG_WARNING, "%s: log file <%s> is outside the log directory, refused",
                          fname, req.logFileName);
                return ROQE_PERM_DENIED;
            }
            path = dir + "/" + base;
        }
        return ns_logHostCache(host, path.c_str()) == 0 ? ROQE_NO_ERR : 255;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "New debug data is: class=%x, level=%d, options=%d,filename=%s \n",
                  req.logClass, req.level, req.options, req.logFileName);
    std::string ident, dir;
    const bool named = req.logFileName[0] != '\0';
    if (named) {
        if (!splitLogName(req.logFileName, &dir, &ident) || ident.empty()) {
            nq_logmsg(LOG_WARNING, "%s: log file <%s> is outside the log directory, refused", fname,
                      req.logFileName);
            return ROQE_PERM_DENIED;
        }
        if (ident.size() > 39)
            ident.resize(39);
        if (dir.size() > 1023)
            dir.resize(1023);
    } else {
        ident = "roq";
        dir = logDirectory();
    }
    const int mask = maskRow();
    if (req.options == 1) {
        doReopen();
    } else if (req.opCode == 5) {
        storeDebugLevelRow(mask, req.level);
        if (req.logClass >= 0) {
            storeLogClassRow(RQP_ZEB_DEBUG_ROQ, req.logClass);
            getLogClass_(row(RQP_ZEB_DEBUG_ROQ), row(RQP_ZEB_TIME_ROQ));
            setLogClassMask(static_cast<unsigned>(req.logClass));
            ns_setDebugMask_(static_cast<unsigned>(req.logClass));
        }
        if (req.targetHost != nullptr && *req.targetHost != '\0') {
            setRow(RQP_ZEB_DEBUG_ROQ, req.targetHost);
            getLogClass_(row(RQP_ZEB_DEBUG_ROQ), row(RQP_ZEB_TIME_ROQ));
        }
        if (req.level >= 0 || named) {
            nq_openlog(ident.c_str(), dir.c_str(), debugLevel > 1, row(mask));
            switchWmcDebug();
        }
    } else {
        if (req.level >= 0) {
            setLogDebugLevel(req.level);
            setRow(RQP_ZEB_TIME_ROQ, std::to_string(req.level).c_str());
        }
        if (named)
            nq_openlog(ident.c_str(), dir.c_str(), debugLevel > 1, row(mask));
    }
    mirrorLogPairs();
    return ROQE_NO_ERR;
}

// Stops the process execution manager for a mode request.
void stopDru(const char* fname, const requester& r, const char* where, bool warn) {
    if (druRec.pid < 0)
        return;
    const int pid = druRec.pid;
    termkservice(&druRec);
    sleep(2);
    resetkservice(&druRec);
    setLocalHostStatus(HOST_STAT_DRUDOWN);
    if (warn)
        nq_logmsg(LOG_WARNING,
                  "%s: Warning -- Stoped a DRU (pid=%d) on req from %s on %s. Will start a new "
                  "DRU at the lowest priority soon",
                  fname, pid, r.name(), where);
    else if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Stoped a DRU (pid=%d) on req from %s on %s", fname, pid, r.name(),
                  where);
}

void exportMode(const char* text) {
    setEnv_("ZEB_OPERATION_MODE", text);
}

// A name for an environment value: letters, digits and '_' only.
bool plainName(const char* name) {
    if (name == nullptr || *name == '\0')
        return false;
    for (const char* p = name; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_')
            return false;
    return true;
}

}  // namespace

// The check of a new configuration reads the files a start reads; a
// cluster of many thousand hosts takes seconds.
constexpr int kReconfigCheckMs = 60000;

namespace {

// A reconfiguration request waiting for the check, which runs beside the
// loop: the daemon serves everyone else meanwhile.  A connection stays
// open for its answer (tcpAnswerLater).
struct reconfigWaiter {
    sockaddr_storage from;
    ZEBHeader hdr;
    int chan;         // -1 for a datagram
    unsigned ticket;  // the connection's (tcpAnswerLater)
    long uid;
};
std::vector<reconfigWaiter>& reconfigWaiters() {
    static std::vector<reconfigWaiter> all;
    return all;
}

void answerReconfig(const reconfigWaiter& w, int reply) {
    static const char fname[] = "reconfigReq";
    const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&w.from);
    if (ack(fname, from, &w.hdr, reply, w.chan) < 0)
        logSendFailure("%s: Error sending reconfig acknowledgement to %s (len=%d): %m", fname,
                       from);
    if (w.chan >= 0)
        tcpAnswered(w.chan);
}

}  // namespace

void reconfigReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "reconfigReq";
    requester r;
    int reply = decideAdmin(xdrs, from, reqHdr, &r, fname, false, chan);
    // The new configuration is checked before this image goes: a broken
    // one is refused and the daemon keeps serving with what it has.  The
    // answer waits for the check (serveReconfigCheck).
    if (reply == ROQE_NO_ERR && reconfigCheckStart(kReconfigCheckMs) == 0) {
        reconfigWaiter w = {};
        memcpy(&w.from, from, static_cast<size_t>(sockAddrLen_(from)));
        w.hdr = *reqHdr;
        w.chan = chan;
        w.uid = r.id();
        w.ticket = chan >= 0 ? tcpAnswerLater(chan) : 0;
        reconfigWaiters().push_back(w);
        freeAuth(&r, reqHdr);
        return;
    }
    if (reply == ROQE_NO_ERR) {
        reply = ROQE_BAD_ENV;
    }
    if (ack(fname, from, reqHdr, reply, chan) < 0)
        logSendFailure("%s: Error sending reconfig acknowledgement to %s (len=%d): %m", fname,
                       from);
    if (reply == ROQE_PERM_DENIED && r.withAuth)
        auditLog_(LOG_INFO,
                  "<%s>: Daemon coult not be restarted. uid <%ld> not allowed to perform control "
                  "operation.",
                  "roq", static_cast<long>(r.id()));
    freeAuth(&r, reqHdr);
}

int reconfigCheckWaitMs() {
    return reconfigCheckRunning() ? 50 : -1;
}

void serveReconfigCheck() {
    if (!reconfigCheckRunning())
        return;
    const int verdict = reconfigCheckPoll(0);
    if (verdict == 1)
        return;
    const int reply = verdict == 0 ? ROQE_NO_ERR : ROQE_BAD_ENV;
    std::vector<reconfigWaiter> waiters;
    waiters.swap(reconfigWaiters());
    for (const reconfigWaiter& w : waiters) {
        if (reply == ROQE_NO_ERR && w.hdr.version >= ZEB_PROTOCOL_VERSION) {
            roqAuditFlag = 1;
            roqAuditUid = w.uid;
        }
        // A requester that closed its connection meanwhile cannot be told,
        // but what it asked for stands, as when any other answer is lost.
        if (w.chan >= 0 && !tcpAwaitsAnswer(w.chan, w.ticket)) {
            errno = ENOTCONN;
            logSendFailure("%s: Error sending reconfig acknowledgement to %s (len=%d): %m",
                           "reconfigReq", reinterpret_cast<const struct sockaddr*>(&w.from));
            continue;
        }
        answerReconfig(w, reply);
    }
    if (reply == ROQE_NO_ERR && !waiters.empty())
        reconfig();
}

void shutdownReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "shutdownReq";
    requester r;
    const int reply = decideAdmin(xdrs, from, reqHdr, &r, fname, false, chan);
    if (ack(fname, from, reqHdr, reply, chan) < 0) {
        logSendFailure(
            "%s: Error sending shutdown acknowledgement to %s (len=%d), shutdown "
            "failed : %m",
            fname, from);
        freeAuth(&r, reqHdr);
        return;
    }
    if (reply == ROQE_NO_ERR) {
        if (reqHdr->version >= ZEB_PROTOCOL_VERSION) {
            roqAuditFlag = 1;
            roqAuditUid = r.id();
        }
        freeAuth(&r, reqHdr);
        shutdownRoq();
    }
    if (reply == ROQE_PERM_DENIED && r.withAuth)
        auditLog_(LOG_INFO,
                  "<%s>: Daemon coult not be stopped. uid <%ld> not allowed to perform control "
                  "operation.",
                  "roq", static_cast<long>(r.id()));
    freeAuth(&r, reqHdr);
}

void lockReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "lockReq";
    char text[80];
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG1, "%s: received request from %s", fname,
                  addrText(from, text, sizeof text));
    roqLockReq req = {};
    if (!xdr_roqLockReq(xdrs, &req, reqHdr)) {
        ack(fname, from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    req.userName[sizeof req.userName - 1] = '\0';
    // A lock changes what the cluster may run on the host: it takes a
    // proven administrator, like every other control request.
    int provenUid = req.uid;
    char provenName[sizeof req.userName];
    memcpy(provenName, req.userName, sizeof provenName);
    if (debugLevel == 0 &&
        !reqClaimProven(from, chan, &provenUid, provenName, sizeof provenName, 0)) {
        if (!refusedAsNotACandidate(fname, from) && refusalMayLog(fname, from))
            nq_logmsg(
                LOG_WARNING,
                "%s: Permission denied for a request from <%s>, username <%s>, uid <%d>. This "
                "operation must be performed by the NQX administrator or the root user, or the "
                "current roq port is not correct.",
                fname, addrText(from, text, sizeof text), req.userName, req.uid);
        ack(fname, from, reqHdr, ROQE_PERM_DENIED, chan);
        return;
    }
    if (!isAdminUser(provenUid, provenName)) {
        if (refusalMayLog(fname, from))
            nq_logmsg(LOG_INFO, "%s: lock/unlock request from uid %d rejected", fname, req.uid);
        ack(fname, from, reqHdr, ROQE_PERM_DENIED, chan);
        return;
    }
    switch (req.operation) {
        case 1:
            if (roqLockFlags & ROQ_LOCK_USER) {
                ack(fname, from, reqHdr, ROQE_LOCKED, chan);
                return;
            }
            // A lock without a duration lasts until it is lifted.
            setLockState(roqLockFlags | ROQ_LOCK_USER,
                         req.duration > 0 ? time(nullptr) + static_cast<time_t>(req.duration) : 0);
            setLocalHostStatus(HOST_STAT_LOCKED);
            break;
        case 0:
            if (!(roqLockFlags & ROQ_LOCK_USER)) {
                ack(fname, from, reqHdr, ROQE_NOT_LOCKED, chan);
                return;
            }
            setLockState(roqLockFlags & ~ROQ_LOCK_USER, 0);
            clearLocalHostStatus(HOST_STAT_LOCKED);
            break;
        case 3:
            if (roqLockFlags & ROQ_LOCK_MASTER) {
                ack(fname, from, reqHdr, ROQE_LOCKED, chan);
                return;
            }
            setLockState(roqLockFlags | ROQ_LOCK_MASTER, roqLockEndTime);
            setLocalHostStatus(HOST_STAT_LOCKED_MASTER);
            break;
        case 2:
            if (!(roqLockFlags & ROQ_LOCK_MASTER)) {
                ack(fname, from, reqHdr, ROQE_NOT_LOCKED, chan);
                return;
            }
            setLockState(roqLockFlags & ~ROQ_LOCK_MASTER, roqLockEndTime);
            clearLocalHostStatus(HOST_STAT_LOCKED_MASTER);
            break;
        default:
            break;
    }
    requestLoadSendNow();
    ack(fname, from, reqHdr, ROQE_NO_ERR, chan);
}

void roqDebugReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "roqDebugReq";
    char text[80];
    // The record names no user: the sender is judged as the account the
    // kernel names (a local socket's owner) or as root (another host's
    // reserved port).
    if (debugLevel == 0 && !debugSenderOk(from, chan)) {
        nq_logmsg(LOG_WARNING,
                  "%s: Permission denied for a request from <%s>. This operation must be "
                  "performed by the NQX administrator or the root user.",
                  fname, addrText(from, text, sizeof text));
        ack(fname, from, reqHdr, ROQE_PERM_DENIED, chan);
        return;
    }
    // Debug settings are for the cluster's own hosts.
    if (findHostNodeByPeerAddr(from, fname) == nullptr) {
        nq_logmsg(LOG_WARNING, "%s: Request from non-%s host <%s> refused", fname, paramPrefix,
                  addrText(from, text, sizeof text));
        ack(fname, from, reqHdr, ROQE_PERM_DENIED, chan);
        return;
    }
    debugReq req = {};
    if (!xdr_debugReq(xdrs, &req, reqHdr)) {
        ack(fname, from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    req.logFileName[sizeof req.logFileName - 1] = '\0';
    const int reply = applyDebugReq(req);
    ack(fname, from, reqHdr, reply, chan);
}

void doReopen() {
    static const char fname[] = "doReopen()";
    clearRoqParams();
    if (initenv_(roqParams, envDir) != 0) {
        const int err = nqerrno;
        const char* envName = zebEnabled ? "ZEB_LOGDIR" : "NQX_LOGDIR";
        const char* dir = getenv(envName);
        if (dir == nullptr)
            dir = zebEnabled ? row(RQP_ZEB_LOGDIR) : row(RQP_NQX_LOGDIR);
        nq_openlog("roq", dir, debugLevel == 2,
                   zebEnabled ? row(RQP_ZEB_LOG_MASK) : row(RQP_NQX_LOG_MASK));
        nqerrno = err;
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fname, "nq_openlog", dir ? dir : "");
        ExitOnLogoff(fname);
    }
    static const int pairs[][2] = {{RQP_ZEB_LOGDIR, RQP_NQX_LOGDIR},
                                   {RQP_ZEB_LOG_MASK, RQP_NQX_LOG_MASK},
                                   {RQP_ZEB_DEBUG_ROQ, RQP_NQX_DEBUG_ROQ},
                                   {RQP_ZEB_TIME_ROQ, RQP_NQX_TIME_ROQ}};
    for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
        const char* zeb = roqParams[pairs[i][0]].value;
        if (zebEnabled) {
            if (i < 2 && (zeb == nullptr || *zeb == '\0'))
                mirrorRoqParamRows(pairs[i][0], pairs[i][1]);
        } else {
            mirrorRoqParamRows(pairs[i][0], pairs[i][1]);
        }
    }
    getLogClass_(row(RQP_ZEB_DEBUG_ROQ), row(RQP_ZEB_TIME_ROQ));
    if (debugLevel >= 2)
        nq_openlog("roq", row(RQP_ZEB_LOGDIR), 1, "LOG_DEBUG");
    else
        nq_openlog(
            "roq", row(RQP_ZEB_LOGDIR), 0,
            maskRow() == RQP_NQX_LOG_MASK_ROQ ? row(RQP_NQX_LOG_MASK_ROQ) : row(RQP_ZEB_LOG_MASK));
    switchWmcDebug();
    if (logClass & (LC_TRACE | LC_HANG))
        nq_logmsg(LOG_DEBUG, "doReopen: logclass=%x", logClass);
    setROQParams(zebEnabled ? zebParamPairs : nqxParamPairs);
}

void activateReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "activateReq";
    char where[80];
    enterHandler(fname, from, where);
    requester r;
    int reply = decideAdmin(xdrs, from, reqHdr, &r, fname, true, chan);
    zebActivate act = {};
    if (reply == ROQE_NO_ERR && !xdr_zebActivate(xdrs, &act)) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: xdr_zebActivate() bad data from %s", fname, where);
        reply = ROQE_BAD_ARGS;
    }
    if (reply == ROQE_NO_ERR) {
        const int mode = getOperationMode_();
        if (masterCandidate) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG,
                          "%s: This host is a master candidate. Req from username = %s, uid = %d "
                          "on %s is ignored",
                          fname, r.name(), r.id(), where);
            reply = ROQE_IGNORED;
        } else if ((act.what < 19 && mode == MODE_LOWEST_PRIO) ||
                   (mode == MODE_ACTIVE && act.what != -1)) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG,
                          "%s: Req from username = %s, uid = %d on %s to change directly between "
                          "LOWEST_PRIO and ACTIVE is not allowed",
                          fname, r.name(), r.id(), where);
            reply = ROQE_BAD_ARGS;
        } else if (mode == MODE_INACTIVE) {
            if (act.what == -1) {
                if (druRec.pid < 0) {
                    druRec.lastAttempt = pfTime();
                    uint32_t* st = myHostPtr != nullptr ? myHostPtr->status : nullptr;
                    if (startkservice(&druRec) != 0) {
                        if (st != nullptr)
                            st[0] |= HOST_STAT_DRUDOWN;
                        if (logClass & LC_TRACE)
                            nq_logmsg(LOG_DEBUG,
                                      "%s: Failed to start a new DRU on req from %s on %s. Will "
                                      "retry later",
                                      fname, r.name(), where);
                    } else {
                        druRec.lastOk = pfTime();
                        if (st != nullptr)
                            st[0] &= ~static_cast<uint32_t>(HOST_STAT_DRUDOWN);
                        nq_logmsg(LOG_INFO, "%s: Started a new DRU (pid=%d) on req from %s on %s",
                                  fname, druRec.pid, r.name(), where);
                    }
                }
                setOperationMode_(MODE_ACTIVE);
                exportMode("ACTIVE");
                setStopEroqFlag(1);
            } else if (act.what >= 19) {
                stopDru(fname, r, where, true);
                setOperationMode_(MODE_LOWEST_PRIO);
                exportMode("LOWEST_PRIO");
                if (zebEnabled)
                    monitorks();
                setStopEroqFlag(1);
            } else {
                reply = ROQE_BAD_ARGS;
            }
        }
    }
    ackAndRelease(fname, "activate", from, reqHdr, reply, chan, &r);
}

void deactivateReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "deactivateReq";
    char where[80];
    enterHandler(fname, from, where);
    requester r;
    int reply = decideAdmin(xdrs, from, reqHdr, &r, fname, true, chan);
    if (reply == ROQE_NO_ERR) {
        if (masterCandidate) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG,
                          "%s: This host is a master candidate. Req from username = %s, uid = %d "
                          "on %s is ignored",
                          fname, r.name(), r.id(), where);
            reply = ROQE_IGNORED;
        } else if (getOperationMode_() != MODE_INACTIVE) {
            stopDru(fname, r, where, false);
            setOperationMode_(MODE_INACTIVE);
            exportMode("INACTIVE");
            setStopEroqFlag(1);
        }
    }
    ackAndRelease(fname, "deactivate", from, reqHdr, reply, chan, &r);
}

void eroqrestartReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "eroqrestartReq";
    char where[80];
    enterHandler(fname, from, where);
    requester r;
    int reply = ROQE_NO_ERR;
    if (reqHdr->version < ZEB_PROTOCOL_VERSION) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: initZEBHeader_() bad data from %s", fname, where);
        reply = ROQE_BAD_ARGS;
    } else {
        reply = decideAdmin(xdrs, from, reqHdr, &r, fname, true, chan);
    }
    if (reply == ROQE_NO_ERR) {
        zebEroqEnv env = {};
        if (!xdr_zebEroqEnv(xdrs, &env)) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: xdr_zebEroqEnv() bad data from %s", fname, where);
            reply = ROQE_BAD_ARGS;
        } else if (!plainName(env.env0)) {
            nq_logmsg(LOG_WARNING, "%s: environment name <%s> from %s refused", fname,
                      env.env0 ? env.env0 : "", where);
            reply = ROQE_BAD_ARGS;
        } else {
            const std::string name = std::string("ZEB_EROQENV_") + env.env0;
            setEnv_(name.c_str(), env.env1 != nullptr ? env.env1 : "");
            setStopEroqFlag(1);
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG,
                          "%s: Env <%s> is set to <%s> on req from %s on %s. Will restart EROQs "
                          "soon",
                          fname, name.c_str(), env.env1 ? env.env1 : "", r.name(), where);
        }
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        xdr_zebEroqEnv(&fx, &env);
    }
    ackAndRelease(fname, "eroqrestart", from, reqHdr, reply, chan, &r);
}

void roqAnnounceHosts(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "roqAnnounceHosts";
    char where[80];
    enterHandler(fname, from, where);
    if (!masterMe) {
        ack(fname, from, reqHdr, ROQE_IGNORED, chan);
        return;
    }
    requester r;
    int reply = ROQE_NO_ERR;
    if (!decodeRequester(xdrs, reqHdr, &r, fname, from, true)) {
        reply = ROQE_BAD_ARGS;
    } else if (debugLevel == 0 && !provenAdmin(from, chan, &r)) {
        logPermissionDenied(fname, from, r, true);
        reply = ROQE_PERM_DENIED;
    }
    if (reply == ROQE_NO_ERR) {
        roqHostAnnReq req = {};
        if (!xdr_roqHostAnnReq(xdrs, &req)) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: xdr_roqHostAnnReq() bad data from %s", fname, where);
            reply = ROQE_BAD_ARGS;
        } else {
            for (int i = 0; i < req.count; i++) {
                const char* name = req.names[i];
                hostNode* host = name != nullptr && myClusterPtr != nullptr
                                     ? findServerNodeInCluster(myClusterPtr, name)
                                     : nullptr;
                if (host == nullptr) {
                    if (logClass & LC_TRACE)
                        nq_logmsg(LOG_DEBUG, "%s: host %s is not a part of cluster, ignore it",
                                  fname, name ? name : "");
                    continue;
                }
                if (host == myHostPtr) {
                    if (logClass & LC_TRACE)
                        nq_logmsg(LOG_DEBUG,
                                  "%s: host %s is the master, no need to send "
                                  "announcement",
                                  fname, name);
                    continue;
                }
                raiseAnnouncementsDue(host, req.option);
            }
        }
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        xdr_roqHostAnnReq(&fx, &req);
    }
    if (ack(fname, from, reqHdr, reply, chan) < 0)
        logSendFailure("%s: Error sending host announce reply to %s (len=%d): %m", fname, from);
    freeAuth(&r, reqHdr);
}

void getShutdownCodeReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "getShutdownCodeReq";
    (void)xdrs;
    char text[80];
    char name[256];
    if (peerNameOffLoop(from, name, sizeof name) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Cannot get host name for %s ", fname,
                  addrText(from, text, sizeof text));
        return;
    }
    const char* me = myHostPtr != nullptr ? myHostPtr->hostName : nq_getmyhostname2();
    if (me == nullptr || strcasecmp(name, me) != 0) {
        nq_logmsg(LOG_WARNING, "%s: Request from non-local host: <%s>", fname, name);
        return;
    }
    const int reply = autoShutdown && refusedSince > 0 ? ROQE_EXITING : ROQE_NO_ERR;
    ack(fname, from, reqHdr, reply, chan);
}

void resetControlState_() {
    setStopEroqFlag(0);
    roqAuditFlag = 0;
    roqAuditUid = 0;
}
