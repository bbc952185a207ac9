// The daemon's password requests.  See passwdreq.h for who may ask what.
#include "base/roq/core/passwdreq.h"

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/relay.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/tcpconn.h"
#include "cred/aesconf.h"
#include "cred/pamworker.h"
#include "cred/passwdclient.h"
#include "cred/passwdtab.h"
#include "msg/addr.h"
#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "nt/extprog.h"
#include "nt/localacct.h"
#include "platform/clock.h"
#include "platform/errmap.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/loopwork.h"

namespace {

// The decoded request and its release.
struct decodedReq {
    passwdReq req{};
    ~decodedReq() {
        free(req.userName);
        free(req.block0);
        free(req.block1);
    }
    bool decode(XDR* xdrs) { return xdr_passwdReq(xdrs, &req) != 0 && req.userName != nullptr; }
    // newText as a NUL-terminated text of at most 64 characters.
    void newText(char out[65]) const {
        memset(out, 0, 65);
        if (req.block1 != nullptr)
            memcpy(out, req.block1, strnlen(req.block1, 64));
    }
};

void answer(const char* fname, const struct sockaddr* from, const ZEBHeader* hdr, int chan,
            int code) {
    replyMsg(fname, from, hdr, chan, code, nullptr, nullptr, 16384);
}

// A request that hands out or removes stored texts must come from a
// reserved port of a host of the cluster: a program of an ordinary user,
// or a host outside the cluster, cannot send one.
bool privilegedClusterPeer(const struct sockaddr* from, int chan, const char* fname) {
    if (from == nullptr || (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return false;
    // A local socket on a reserved port may still be a user's where the
    // system lets users bind them: the kernel names its owner.
    if (senderIsLocal_(from) && senderSocketOwner_(from, chan) != 0)
        return false;
    const int port = from->sa_family == AF_INET
                         ? ntohs(reinterpret_cast<const struct sockaddr_in*>(from)->sin_port)
                         : ntohs(reinterpret_cast<const struct sockaddr_in6*>(from)->sin6_port);
    return port > 0 && port < IPPORT_RESERVED && findHostNodeByPeerAddr(from, fname) != nullptr;
}

// 1 when the sender is root of this host (its socket's owner) or of a
// cluster host (a reserved port): it checks without PAM's failure delay.
bool senderIsRoot(const struct sockaddr* from, int chan) {
    if (senderIsLocal_(from))
        return senderSocketOwner_(from, chan) == 0;
    const int stored = getSockAddrPort_(from);
    const int port = stored < 0 ? -1 : ntohs(static_cast<uint16_t>(stored));
    return port >= 512 && port <= 1023 && findHostNodeByPeerAddr(from, "roqCheckPasswd") != nullptr;
}

// Who may have a password checked: root, or the account itself, proven
// by the kernel (a local sender) or by a reserved port of a cluster host.
bool checkAllowed(const char* fname, const struct sockaddr* from, int chan, const char* user) {
    if (debugLevel != 0)
        return true;
    if (strlen(user) >= 256)
        return false;
    char name[256];
    snprintf(name, sizeof name, "%s", user);
    int uid = -1;
    if (reqClaimProven(from, chan, &uid, name, sizeof name, 0))
        return true;
    char text[80];
    if (refusalMayLog(fname, from))
        nq_logmsg(LOG_WARNING, "%s: Permission denied for a request from <%s>", fname,
                  addrText(from, text, sizeof text));
    return false;
}

// The logon check of requests 28 and 31: a reply code.  delayMs, when
// given, gets PAM's failure delay, which the worker keeps as a timer.
int logonReply(const char* fname, const char* user, const char* text, unsigned* delayMs) {
    char* plain = decryptPassNQX(text);
    if (plain == nullptr)
        return ROQE_BAD_ARGS;
    unsigned delayUs = 0;
    const int rc =
        delayMs != nullptr ? isPasswdValidTimed(user, plain, &delayUs) : isPasswdValid(user, plain);
    if (delayMs != nullptr)
        *delayMs = (delayUs + 999) / 1000;
    memset(plain, 0, strlen(plain));
    free(plain);
    if (rc == 0 || rc == NT_PASSWORD_MUST_CHANGE)
        return ROQE_NO_ERR;
    // rc is a Windows logon number: its text is Windows', never strerror's.
    const char* why = winSystemErrorText(rc);
    nq_logmsg(LOG_ERR, "%s: Failed to logon user %s. error %d: %s", fname, user, rc,
              why != nullptr ? why : "Unknown error.");
    return rc == NT_LOGON_BAD_ARGS ? ROQE_NO_PASSWD_USER : ROQE_BAD_PASSWD;
}

// Checks run on the password worker (cred/pamworker.h), never on the main
// loop: the answer to a failed check waits out PAM's failure delay there,
// and the daemon answers everyone else meanwhile.  Beyond the worker's queue or a sender's share
// a request is answered at once with ROQE_IGNORED ("busy").  The worker
// hands its verdict back, and the loop answers through the reply path: a
// connection waits open for it (tcpAnswerLater), which the worker could
// not write to once the loop had closed it after the handler.
struct checkJob {
    const char* fname;
    std::string user;
    char text[65];
    bool delay;       // PAM's failure delay: every caller but root
    int chan;         // the request's connection, or -1
    unsigned ticket;  // the connection's (tcpAnswerLater)
    sockaddr_storage from;
    sockaddr_storage local;  // the address a datagram came to
    ZEBHeader hdr;
    int code;  // the worker's verdict
};

// Checks queued and not yet answered, and those the worker has done.
std::atomic<int> gChecksOut{0};
std::mutex gDoneLock;
std::vector<std::shared_ptr<checkJob>> gDone;

// A store that the worker made, to be told to the other candidates from
// the main thread (the client calls are the main thread's).
std::atomic<bool> gNoticePending{false};

// Stores the checked text as the user's (request 31, on the worker).  A
// reply code.
int storeText(const char* fname, const char* user, const char* text) {
    char block[64];
    memset(block, 0, sizeof block);
    memcpy(block, text, strnlen(text, 64));
    passwdFileLock lock;
    if (setPassToTab(user, block) != 0) {
        const int code = passwdErrToReply(passwdTabError());
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "setPassToTab");
        return code;
    }
    if (const int err = savePassword(); err != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "savePassword");
        return passwdErrToReply(err);
    }
    gNoticePending = true;
    return ROQE_NO_ERR;
}

// Removes the user's stored text (request 29, on the worker).  A reply
// code; the file is saved, and the change told, even when there was no
// such text.
int removeText(const char* fname, const char* user) {
    passwdFileLock lock;
    int code = ROQE_NO_ERR;
    if (removePassFromTab(user) != 0)
        code = passwdErrToReply(passwdTabError());
    if (const int err = savePassword(); err != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "savePassword");
        return passwdErrToReply(err);
    }
    gNoticePending = true;
    return code;
}

// Queues work for job's request on the worker, which answers it through
// the loop (servePasswdAnswers).  false when the worker is busy: the
// caller answers.
bool queueJob(const std::shared_ptr<checkJob>& job, const struct sockaddr* from, int chan,
              const ZEBHeader* reqHdr, bool byRoot, pamCheckFn work) {
    job->chan = chan;
    job->ticket = 0;
    memset(&job->from, 0, sizeof job->from);
    memcpy(&job->from, from, static_cast<size_t>(sockAddrLen_(from)));
    job->local = udpReqLocalAddr;
    job->hdr = *reqHdr;
    job->code = ROQE_IGNORED;
    // A sender's share is its host's.
    char where[80];
    sockaddr_storage host = job->from;
    setSockAddrPort_(reinterpret_cast<sockaddr*>(&host), 0);
    const std::string key = addrText(reinterpret_cast<sockaddr*>(&host), where, sizeof where);
    gChecksOut++;
    loopSideWorkAdded();
    const bool queued = pamWorkerQueue(key, byRoot, std::move(work), [job](int code) {
        job->code = code;
        std::lock_guard<std::mutex> guard(gDoneLock);
        gDone.push_back(job);
    });
    if (!queued) {
        gChecksOut--;
        memset(job->text, 0, sizeof job->text);
        return false;
    }
    if (chan >= 0)
        job->ticket = tcpAnswerLater(chan);
    return true;
}

// Queues the logon check of request 28 (store false) or 31 (store true)
// on the worker, which answers.  false when the worker is busy: the
// caller answers.
bool queueCheck(const char* fname, const struct sockaddr* from, int chan, const ZEBHeader* reqHdr,
                const decodedReq& r, bool store) {
    auto job = std::make_shared<checkJob>();
    job->fname = fname;
    job->user = r.req.userName;
    r.newText(job->text);
    job->delay = !senderIsRoot(from, chan);
    return queueJob(job, from, chan, reqHdr, !job->delay, [job, store](unsigned* delayMs) {
        int code =
            logonReply(job->fname, job->user.c_str(), job->text, job->delay ? delayMs : nullptr);
        if (code == ROQE_NO_ERR && store)
            code = storeText(job->fname, job->user.c_str(), job->text);
        memset(job->text, 0, sizeof job->text);
        return code;
    });
}

int xdrBlock(XDR* xdrs, void* record, ZEBHeader* hdr, void* handle) {
    return xdrPasswdBlockRec_(xdrs, record, hdr, handle);
}

}  // namespace

int passwdErrToReply(int err) {
    switch (err) {
        case NQE_BAD_ENV:
            return ROQE_BAD_ENV;
        case NQE_NO_FILE:
            return ROQE_FILE_OPEN;
        case NQE_NO_MEMORY:
            return ROQE_NO_MEM;
        case NQE_UNKNOWN_PASSWD_USER:
            return ROQE_NO_PASSWD_USER;
        case NQE_NO_SPACE:
            return ROQE_NO_SPACE;
        default:
            return err;
    }
}

// The table work of 27, 29, 30 and 31 runs as the daemon's own user: the
// daemon switches no identity for it (a switch would change every
// thread's).

void roqGetPasswd(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "roqGetPasswd";
    decodedReq r;
    if (!r.decode(xdrs)) {
        answer(fname, from, reqHdr, chan, ROQE_BAD_ARGS);
        return;
    }
    if (!privilegedClusterPeer(from, chan, fname)) {
        char text[80];
        nq_logmsg(LOG_WARNING, "%s: request from %s refused: not a reserved port of a cluster host",
                  fname, addrText(from, text, sizeof text));
        answer(fname, from, reqHdr, chan, ROQE_PERM_DENIED);
        return;
    }
    char* text = getPassFromTab(r.req.userName);
    if (text == nullptr || text[0] == '\0') {
        const int code = text == nullptr ? passwdErrToReply(passwdTabError()) : ROQE_NO_PASSWD_USER;
        free(text);
        answer(fname, from, reqHdr, chan, code);
        return;
    }
    replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, text, xdrBlock, 16384);
    memset(text, 0, 65);
    free(text);
}

void roqCheckPasswd(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "roqCheckPasswd";
    decodedReq r;
    if (!r.decode(xdrs)) {
        answer(fname, from, reqHdr, chan, ROQE_BAD_ARGS);
        return;
    }
    if (!checkAllowed(fname, from, chan, r.req.userName)) {
        answer(fname, from, reqHdr, chan, ROQE_PERM_DENIED);
        return;
    }
    if (!queueCheck(fname, from, chan, reqHdr, r, false))
        answer(fname, from, reqHdr, chan, ROQE_IGNORED);
}

void roqSetPasswd(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "roqSetPasswd";
    decodedReq r;
    if (!r.decode(xdrs)) {
        answer(fname, from, reqHdr, chan, ROQE_BAD_ARGS);
        return;
    }
    if (!masterCandidate) {
        answer(fname, from, reqHdr, chan, ROQE_NOT_CANDIDATE);
        return;
    }
    if (!checkAllowed(fname, from, chan, r.req.userName) || !recordNameIsOwn_(r.req.userName)) {
        answer(fname, from, reqHdr, chan, ROQE_PERM_DENIED);
        return;
    }
    // Only the user's valid password is stored: nobody registers a text
    // for someone else.  The worker checks it, stores it and answers.
    if (!queueCheck(fname, from, chan, reqHdr, r, true))
        answer(fname, from, reqHdr, chan, ROQE_IGNORED);
}

void roqRemovePasswd(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "roqRemovePasswd";
    nqxAuth auth;
    memset(&auth, 0, sizeof auth);
    passwdRemoveReq req{passwdReq{}, &auth};
    if (!xdr_passwdRemoveReq(xdrs, &req, reqHdr) || req.req.userName == nullptr) {
        answer(fname, from, reqHdr, chan, ROQE_BAD_ARGS);
        return;
    }
    decodedReq owner;
    owner.req = req.req;
    struct releaseCred {
        nqxAuth* a;
        ~releaseCred() { free(a->cred); }
    } releaseAuth{&auth};
    // Another host's reserved port proves root there only on a connection.
    if (debugLevel == 0 && (!reqAdminOk(&auth) || !privilegedClusterPeer(from, chan, fname) ||
                            (chan < 0 && !senderIsLocal_(from)))) {
        answer(fname, from, reqHdr, chan, ROQE_PERM_DENIED);
        return;
    }
    // The table work runs on the password worker, as a store's does: the
    // file lock, which the other candidates share, and the file's syncs
    // keep no one else waiting on the loop.  An administrator's removal
    // needs no PAM and goes before the other senders' checks.  The loop
    // tells the candidates of the change once the lock is given up.
    auto job = std::make_shared<checkJob>();
    job->fname = fname;
    job->user = owner.req.userName;
    memset(job->text, 0, sizeof job->text);
    job->delay = false;
    if (!queueJob(job, from, chan, reqHdr, true,
                  [job](unsigned*) { return removeText(job->fname, job->user.c_str()); }))
        answer(fname, from, reqHdr, chan, ROQE_IGNORED);
}

void roqReloadPasswdFile(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "roqReloadPasswdFile";
    nqxAuth auth;
    memset(&auth, 0, sizeof auth);
    if (!xdr_nqxAuth(xdrs, &auth, reqHdr)) {
        answer(fname, from, reqHdr, chan, ROQE_BAD_ARGS);
        return;
    }
    const bool allowed = debugLevel != 0 || reqAdminAuthProven(from, chan, &auth);
    free(auth.cred);
    if (!allowed) {
        answer(fname, from, reqHdr, chan, ROQE_PERM_DENIED);
        return;
    }
    if (loadPassword() != 0)
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
    answer(fname, from, reqHdr, chan, ROQE_NO_ERR);
}

namespace {

// Candidates a reload notice is out to, and those told of a later change
// while it was: each is told again once its notice is over, so the last
// change always reaches it, and no candidate ever has more than one out.
std::map<std::string, bool> gNoticesOut;

void sendNotice(const std::string& cand) {
    static const char fname[] = "notifyPasswdReload";
    nqxAuth auth;
    memset(&auth, 0, sizeof auth);
    if (getAuth(&auth, nullptr, nullptr) != 0) {
        free(auth.cred);
        return;
    }
    hostNode* known = findHostNodeByName(cand.c_str());
    // Sent and answered through the loop: the candidate may be stopped,
    // or wait for the file lock this daemon holds while it stores.
    // Over TCP: only a connection proves this daemon's root to the peer.
    const int rc = relayStartName(
        fname, "", cand.c_str(), known != nullptr ? known->statInfo.port : 0, false,
        ROQ_RELOAD_PASSWD, &auth, xdrNqxAuthRec_, relayDeadlineMs(), [cand](const relayAnswer&) {
            auto it = gNoticesOut.find(cand);
            const bool again = it != gNoticesOut.end() && it->second;
            gNoticesOut.erase(cand);
            if (again)
                sendNotice(cand);
        });
    free(auth.cred);
    if (rc == 0)
        gNoticesOut[cand] = false;
}

}  // namespace

int notifyPasswdReload() {
    int count = 0;
    char** cands = getMasterCandHosts(&count);
    if (cands == nullptr)
        return -1;
    // Notices dropped with every exchange (a test's reset) are not out.
    if (relaysOut() == 0)
        gNoticesOut.clear();
    const char* me = nq_getmyhostname2();
    for (int i = count - 1; i >= 0; i--) {
        if (me != nullptr && hostNameMatch_(cands[i], me))
            continue;
        hostNode* host = findHostNodeByName(cands[i]);
        if (host != nullptr && host->status != nullptr && (host->status[0] & HOST_STAT_UNAVAIL))
            continue;
        auto out = gNoticesOut.find(cands[i]);
        if (out != gNoticesOut.end())
            out->second = true;
        else
            sendNotice(cands[i]);
    }
    return 0;
}

int passwdAnswerWaitMs() {
    return gChecksOut > 0 ? 20 : -1;
}

void servePasswdAnswers() {
    if (gChecksOut == 0)
        return;
    std::vector<std::shared_ptr<checkJob>> done;
    {
        std::lock_guard<std::mutex> guard(gDoneLock);
        done.swap(gDone);
    }
    for (const auto& job : done) {
        gChecksOut--;
        const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&job->from);
        if (job->chan >= 0) {
            // A connection closed meanwhile is answered nowhere.
            if (!tcpAwaitsAnswer(job->chan, job->ticket))
                continue;
            answer(job->fname, from, &job->hdr, job->chan, job->code);
            tcpAnswered(job->chan);
            continue;
        }
        // A datagram's answer leaves from the address its request came to.
        const sockaddr_storage served = udpReqLocalAddr;
        setUdpReqLocalAddr(job->local);
        answer(job->fname, from, &job->hdr, -1, job->code);
        setUdpReqLocalAddr(served);
    }
    // A store or removal the worker saved is told to the other candidates
    // now, not at the next periodic pass.
    sendPasswdNotice();
}

void sendPasswdNotice() {
    if (gNoticePending.exchange(false))
        notifyPasswdReload();
}

void checkPasswdFileChange() {
    static const char fname[] = "checkPasswdFileChange";
    if (passwdFileUnchanged() != 0)
        return;
    // Read as the daemon itself: the file is the daemon's own, private to
    // it, and a switch of identity would change every thread's.
    if (loadPassword() != 0)
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
    notifyPasswdReload();
}
