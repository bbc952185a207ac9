// The daemon's password requests.  See passwdreq.h for who may ask what.
#include "base/roq/core/passwdreq.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/core/permcheck.h"
#include "base/roq/core/reply.h"
#include "base/roq/core/startup.h"
#include "cred/aesconf.h"
#include "cred/passwdclient.h"
#include "cred/passwdtab.h"
#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "nt/extprog.h"
#include "nt/localacct.h"
#include "util/errors.h"
#include "util/logger.h"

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
bool privilegedClusterPeer(const struct sockaddr* from, const char* fname) {
    if (from == nullptr || (from->sa_family != AF_INET && from->sa_family != AF_INET6))
        return false;
    const int port = from->sa_family == AF_INET
                         ? ntohs(reinterpret_cast<const struct sockaddr_in*>(from)->sin_port)
                         : ntohs(reinterpret_cast<const struct sockaddr_in6*>(from)->sin6_port);
    return port > 0 && port < IPPORT_RESERVED && findHostNodeByPeerAddr(from, fname) != nullptr;
}

// The logon check of requests 28 and 31: a reply code.
int logonReply(const char* fname, const char* user, const char* text) {
    char* plain = decryptPassNQX(text);
    if (plain == nullptr)
        return ROQE_BAD_ARGS;
    const int rc = isPasswdValid(user, plain);
    memset(plain, 0, strlen(plain));
    free(plain);
    if (rc == 0 || rc == NT_PASSWORD_MUST_CHANGE)
        return ROQE_NO_ERR;
    nq_logmsg(LOG_ERR, "%s: Failed to logon user %s. %s.", fname, user, winErrText_(rc));
    return rc == NT_LOGON_BAD_ARGS ? ROQE_NO_PASSWD_USER : ROQE_BAD_PASSWD;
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
    if (!privilegedClusterPeer(from, fname)) {
        char text[80];
        nq_logmsg(LOG_WARNING, "%s: request from %s refused: not a reserved port of a cluster host",
                  fname, addrText(from, text, sizeof text));
        answer(fname, from, reqHdr, chan, ROQE_PERM_DENIED);
        return;
    }
    char* text = getPassFromTab(r.req.userName);
    if (text == nullptr || text[0] == '\0') {
        const int code =
            text == nullptr ? passwdErrToReply(static_cast<int>(nqerrno)) : ROQE_NO_PASSWD_USER;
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
    char text[65];
    r.newText(text);
    answer(fname, from, reqHdr, chan, logonReply(fname, r.req.userName, text));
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
    char text[65];
    r.newText(text);
    // Only the user's valid password is stored: nobody registers a text
    // for someone else.
    const int logon = logonReply(fname, r.req.userName, text);
    if (logon != ROQE_NO_ERR) {
        answer(fname, from, reqHdr, chan, logon);
        return;
    }
    char block[64];
    memset(block, 0, sizeof block);
    memcpy(block, text, strnlen(text, 64));
    int code = ROQE_NO_ERR;
    {
        passwdFileLock lock;
        if (setPassToTab(r.req.userName, block) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "setPassToTab");
            code = passwdErrToReply(static_cast<int>(nqerrno));
        } else if (savePassword() != 0) {
            code = passwdErrToReply(static_cast<int>(nqerrno));
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "savePassword");
        }
    }
    if (code == ROQE_NO_ERR)
        notifyPasswdReload();
    answer(fname, from, reqHdr, chan, code);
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
    if (debugLevel == 0 && (!reqAdminOk(&auth) || !privilegedClusterPeer(from, fname))) {
        answer(fname, from, reqHdr, chan, ROQE_PERM_DENIED);
        return;
    }
    int code = ROQE_NO_ERR;
    {
        passwdFileLock lock;
        if (removePassFromTab(owner.req.userName) != 0)
            code = passwdErrToReply(static_cast<int>(nqerrno));
        if (savePassword() != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "savePassword");
            code = passwdErrToReply(static_cast<int>(nqerrno));
        } else {
            notifyPasswdReload();
        }
    }
    answer(fname, from, reqHdr, chan, code);
}

void roqReloadPasswdFile(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "roqReloadPasswdFile";
    nqxAuth auth;
    memset(&auth, 0, sizeof auth);
    if (!xdr_nqxAuth(xdrs, &auth, reqHdr)) {
        answer(fname, from, reqHdr, chan, ROQE_BAD_ARGS);
        return;
    }
    const bool allowed = debugLevel != 0 || roqPortOk(from) || reqAdminOk(&auth);
    free(auth.cred);
    if (!allowed) {
        answer(fname, from, reqHdr, chan, ROQE_PERM_DENIED);
        return;
    }
    if (loadPassword() != 0)
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
    answer(fname, from, reqHdr, chan, ROQE_NO_ERR);
}

int notifyPasswdReload() {
    int count = 0;
    char** cands = getMasterCandHosts(&count);
    if (cands == nullptr)
        return -1;
    const char* me = nq_getmyhostname2();
    for (int i = count - 1; i >= 0; i--) {
        if (me != nullptr && hostNameMatch_(cands[i], me))
            continue;
        hostNode* host = findHostNodeByName(cands[i]);
        if (host != nullptr && host->status != nullptr && (host->status[0] & HOST_STAT_UNAVAIL))
            continue;
        nqxAuth auth;
        memset(&auth, 0, sizeof auth);
        if (getAuth(&auth, nullptr, nullptr) != 0) {
            free(auth.cred);
            continue;
        }
        callRoqSimple_(ROQ_RELOAD_PASSWD, &auth, xdrNqxAuthRec_, nullptr, nullptr, cands[i], 0,
                       nullptr);
        free(auth.cred);
    }
    return 0;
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
