// Coders of the configuration and control records.  Every count from the
// wire is checked against the bytes left before arrays are allocated, and a
// decode that fails part-way leaves nothing allocated behind.
#include "msg/rec_conf.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "util/errors.h"

namespace {

// Frees n strings of each array and the arrays; nulls the arrays.
void freeArrays(int n, std::initializer_list<char***> arrays) {
    for (char*** a : arrays) {
        if (*a != nullptr) {
            for (int i = 0; i < n; i++)
                free((*a)[i]);
            free(*a);
        }
        *a = nullptr;
    }
}

// Codes count rows of parallel string arrays (one string of each array per
// row, in array order).  Decode allocates the arrays zeroed (nqerrno
// NQE_NO_MEM when that fails) and frees everything on failure.  Free
// releases strings and arrays.
int stringRows(XDR* xdrs, int count, std::initializer_list<char***> arrays) {
    if (xdrs->x_op == XDR_FREE) {
        freeArrays(count, arrays);
        return 1;
    }
    const unsigned perRow = 4 * static_cast<unsigned>(arrays.size());
    if (!xdrCountFits_(xdrs, count, perRow))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        for (char*** a : arrays)
            *a = nullptr;
        if (count > 0) {
            for (char*** a : arrays) {
                *a = static_cast<char**>(calloc(static_cast<size_t>(count), sizeof(char*)));
                if (*a == nullptr) {
                    nqerrno = NQE_NO_MEM;
                    freeArrays(0, arrays);
                    return 0;
                }
            }
        }
    } else if (count > 0) {
        for (char*** a : arrays) {
            if (*a == nullptr)
                return 0;
        }
    }
    for (int i = 0; i < count; i++) {
        for (char*** a : arrays) {
            if (!xdr_var_string(xdrs, &(*a)[i])) {
                if (xdrs->x_op == XDR_DECODE)
                    freeArrays(count, arrays);
                return 0;
            }
        }
    }
    return 1;
}

}  // namespace

int xdr_nqxConfFile(XDR* xdrs, nqxConfFile* conf, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        free(conf->content);
        conf->content = nullptr;
        if (conf->count > 0)
            freeArrays(conf->count, {&conf->lines});
        free(conf->lines);
        conf->lines = nullptr;
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        conf->filename[0] = '\0';
        conf->content = nullptr;
        conf->lines = nullptr;
    }
    if (!xdrCharArray_(xdrs, conf->filename, CONF_FILENAME_LEN) ||
        !xdr_int(xdrs, &conf->fileSize)) {
        return 0;
    }
    if (conf->fileSize >= 1 && !xdr_var_string(xdrs, &conf->content))
        return 0;
    if (decoding && xdrPeerVersion_(hdr) < 18) {
        conf->count = -1;
        return 1;
    }
    if (!xdr_int(xdrs, &conf->count)) {
        if (decoding) {
            free(conf->content);
            conf->content = nullptr;
        }
        return 0;
    }
    if (conf->count < 1)
        return 1;
    if (!stringRows(xdrs, conf->count, {&conf->lines})) {
        if (decoding) {
            free(conf->content);
            conf->content = nullptr;
        }
        return 0;
    }
    return 1;
}

int xdr_confUpdateReq(XDR* xdrs, confUpdateReq* req) {
    if (!xdr_int(xdrs, &req->count))
        return 0;
    int ok = stringRows(xdrs, req->count, {&req->names, &req->values});
    if (xdrs->x_op == XDR_FREE)
        req->count = 0;
    return ok;
}

int xdr_adminUpdateReq(XDR* xdrs, adminUpdateReq* req) {
    if (!xdr_int(xdrs, &req->count))
        return 0;
    int ok = stringRows(xdrs, req->count, {&req->names});
    if (xdrs->x_op == XDR_FREE)
        req->count = 0;
    return ok;
}

int xdr_hostAddReq(XDR* xdrs, hostAddReq* req) {
    if (xdrs->x_op == XDR_FREE) {
        free(req->hostName);
        req->hostName = nullptr;
        stringRows(xdrs, req->count, {&req->resNames, &req->resValues});
        req->count = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        req->hostName = nullptr;
    if (!xdr_var_string(xdrs, &req->hostName))
        return 0;
    if (xdr_int(xdrs, &req->count) &&
        stringRows(xdrs, req->count, {&req->resNames, &req->resValues})) {
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        free(req->hostName);
        req->hostName = nullptr;
        req->count = 0;
    }
    return 0;
}

int xdr_hostRemoveReq(XDR* xdrs, char** hostName) {
    return xdr_var_string(xdrs, hostName);
}

int xdr_hostRemoveNotice(XDR* xdrs, hostRemoveNotice* notice) {
    if (xdrs == nullptr || notice == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return xdr_hostRemoveReq(xdrs, &notice->hostName);
    if (!xdr_hostRemoveReq(xdrs, &notice->hostName))
        return 0;
    if (xdrs->x_op == XDR_ENCODE)
        return notice->joinTime == NO_JOIN_TIME || xdr_int64_t(xdrs, &notice->joinTime);
    // The name alone is a whole notice: nothing behind it, or too little
    // for a time, reads as no time.
    const u_int at = xdr_getpos(xdrs);
    int64_t t = 0;
    if (xdr_int64_t(xdrs, &t)) {
        notice->joinTime = t;
    } else {
        notice->joinTime = NO_JOIN_TIME;
        xdr_setpos(xdrs, at);
    }
    return 1;
}

int xdr_roqHostAnnReq(XDR* xdrs, roqHostAnnReq* req) {
    if (xdrs == nullptr || req == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        stringRows(xdrs, req->count, {&req->names});
        req->count = 0;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        req->names = nullptr;
    if (!xdr_int(xdrs, &req->count) || !xdr_int(xdrs, &req->option))
        return 0;
    if (stringRows(xdrs, req->count, {&req->names}))
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        req->count = 0;
    return 0;
}

int xdr_nqxLiveConf(XDR* xdrs, nqxLiveConf* req, ZEBHeader*) {
    if (xdrs == nullptr || req == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        free(req->identity);
        req->identity = nullptr;
        stringRows(xdrs, req->nParams, {&req->keys, &req->values});
        req->nParams = 0;
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        req->identity = nullptr;
        req->keys = nullptr;
        req->values = nullptr;
    }
    if (!xdr_int(xdrs, &req->action) || !xdr_int(xdrs, &req->object_type) ||
        !xdr_var_string(xdrs, &req->identity)) {
        return 0;
    }
    if (xdr_int(xdrs, &req->nParams) &&
        stringRows(xdrs, req->nParams, {&req->keys, &req->values})) {
        return 1;
    }
    if (decoding) {
        free(req->identity);
        req->identity = nullptr;
        req->nParams = 0;
    }
    return 0;
}

int xdr_zebActivate(XDR* xdrs, zebActivate* req) {
    return xdr_int(xdrs, &req->what);
}

int xdr_zebEroqEnv(XDR* xdrs, zebEroqEnv* req) {
    if (xdrs->x_op == XDR_DECODE) {
        req->env0 = nullptr;
        req->env1 = nullptr;
    }
    if (!xdr_var_string(xdrs, &req->env0))
        return 0;
    if (xdr_var_string(xdrs, &req->env1))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        free(req->env0);
        req->env0 = nullptr;
    }
    return 0;
}

namespace {

// One 64-byte block as a counted byte array.
int passwdBlock(XDR* xdrs, char** block) {
    if (xdrs->x_op == XDR_FREE) {
        free(*block);
        *block = nullptr;
        return 1;
    }
    u_int len = PASSWD_BLOCK_LEN;
    if (xdrs->x_op == XDR_ENCODE) {
        return *block != nullptr && xdr_bytes(xdrs, block, &len, PASSWD_BLOCK_LEN);
    }
    bool allocated = false;
    if (*block == nullptr) {
        *block = static_cast<char*>(calloc(PASSWD_BLOCK_LEN, 1));
        if (*block == nullptr)
            return 0;
        allocated = true;
    }
    if (xdr_bytes(xdrs, block, &len, PASSWD_BLOCK_LEN))
        return 1;
    if (allocated) {
        free(*block);
        *block = nullptr;
    }
    return 0;
}

}  // namespace

int xdr_passwdReq(XDR* xdrs, passwdReq* req) {
    if (xdrs->x_op == XDR_FREE) {
        free(req->userName);
        req->userName = nullptr;
        passwdBlock(xdrs, &req->block0);
        passwdBlock(xdrs, &req->block1);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE)
        req->userName = nullptr;
    if (!xdr_var_string(xdrs, &req->userName))
        return 0;
    // A block the caller did not hand in is this decode's own: a failure
    // later on frees it again.
    bool ownBlock0 = req->block0 == nullptr;
    if (passwdBlock(xdrs, &req->block0) && passwdBlock(xdrs, &req->block1))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        free(req->userName);
        req->userName = nullptr;
        if (ownBlock0) {
            free(req->block0);
            req->block0 = nullptr;
        }
    }
    return 0;
}

int xdr_passwdRemoveReq(XDR* xdrs, passwdRemoveReq* req, ZEBHeader* hdr) {
    if (req->auth == nullptr)
        return 0;
    if (!xdr_passwdReq(xdrs, &req->req))
        return 0;
    if (xdr_nqxAuth(xdrs, req->auth, hdr))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        XDR freer;
        xdrmem_create(&freer, nullptr, 0, XDR_FREE);
        xdr_passwdReq(&freer, &req->req);
        xdr_destroy(&freer);
    }
    return 0;
}

namespace {

// The debug request's decode buffers, kept from one decode to the next.
struct {
    char* hostName;    // DEBUG_HOSTNAME_LEN + 1 bytes, allocated once
    char* prevTarget;  // the last decoded target host
} debugState;

}  // namespace

void resetDebugReqForTest_() {
    free(debugState.hostName);
    free(debugState.prevTarget);
    debugState.hostName = nullptr;
    debugState.prevTarget = nullptr;
}

int xdr_debugReq(XDR* xdrs, debugReq* req, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE)
        return 1;  // the decode buffers are the coder's
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        req->logFileName[0] = '\0';
        if (debugState.hostName == nullptr) {
            debugState.hostName = static_cast<char*>(calloc(DEBUG_HOSTNAME_LEN + 1, 1));
            if (debugState.hostName == nullptr)
                return 0;
        }
        req->hostName = debugState.hostName;
        req->hostName[0] = '\0';
    }
    if (!xdr_int(xdrs, &req->opCode) || !xdr_int(xdrs, &req->level) ||
        !xdr_int(xdrs, &req->logClass) || !xdr_int(xdrs, &req->options)) {
        return 0;
    }
    char empty[1] = "";
    char* host = req->hostName != nullptr ? req->hostName : empty;
    int ok = decoding ? xdrCharArray_(xdrs, req->hostName, DEBUG_HOSTNAME_LEN + 1)
                      : xdrHeapString_(xdrs, &host, DEBUG_HOSTNAME_LEN);
    if (!ok || !xdrCharArray_(xdrs, req->logFileName, DEBUG_LOGFILE_LEN))
        return 0;
    if (xdrPeerVersion_(hdr) > 23) {
        if (decoding) {
            free(debugState.prevTarget);
            debugState.prevTarget = nullptr;
            req->targetHost = nullptr;
            if (!xdr_var_string(xdrs, &debugState.prevTarget))
                return 0;
            req->targetHost = debugState.prevTarget;
        } else if (!xdr_replyMessage_(xdrs, &req->targetHost)) {
            return 0;
        }
    } else if (decoding) {
        free(debugState.prevTarget);
        debugState.prevTarget = strdup("");
        req->targetHost = debugState.prevTarget;
        if (req->targetHost == nullptr)
            return 0;
    }
    if (xdrPeerVersion_(hdr) >= 34)
        return xdr_int(xdrs, &req->finalInt);
    return 1;
}

namespace {
// Constant-initialised: the daemon gives it the system layer's id mapping
// as it starts (registerLockUserLookup_, nt/idmap.h).
int (*gLockUserByUid)(int uid, char* buf, unsigned len) = nullptr;
}  // namespace

void setLockUserByUidHook_(int (*userByUid)(int uid, char* buf, unsigned len)) {
    gLockUserByUid = userByUid;
}

int xdr_roqLockReq(XDR* xdrs, roqLockReq* req, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE)
        return 1;
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding)
        req->userName[0] = '\0';
    if (!xdr_int(xdrs, &req->operation) || !xdr_time_t(xdrs, &req->duration) ||
        !xdr_int(xdrs, &req->uid)) {
        return 0;
    }
    if (!decoding || xdrPeerVersion_(hdr) >= 9) {
        return xdrCharArray_(xdrs, req->userName, LOCK_USERNAME_LEN);
    }
    if (gLockUserByUid == nullptr)
        return 0;
    return gLockUserByUid(req->uid, req->userName, LOCK_USERNAME_LEN) == 0 ? 1 : 0;
}

int xdr_confParamsEnt_(XDR* xdrs, confParamsEnt* ent) {
    if (xdrs->x_op == XDR_FREE) {
        free(ent->name);
        free(ent->value);
        free(ent->third);
        ent->name = ent->value = ent->third = nullptr;
        return 1;
    }
    int flags = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (ent->value != nullptr)
            flags |= CONF_PARAM_HAS_VALUE;
        if (ent->third != nullptr)
            flags |= CONF_PARAM_HAS_THIRD;
    } else {
        memset(ent, 0, sizeof *ent);
    }
    if (!xdr_int(xdrs, &flags))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        ent->flags = flags;
    int ok = xdr_var_string(xdrs, &ent->name);
    if (ok && (flags & CONF_PARAM_HAS_VALUE))
        ok = xdr_var_string(xdrs, &ent->value);
    if (ok && (flags & CONF_PARAM_HAS_THIRD))
        ok = xdr_var_string(xdrs, &ent->third);
    if (!ok && xdrs->x_op == XDR_DECODE) {
        free(ent->name);
        free(ent->value);
        ent->name = ent->value = nullptr;
    }
    return ok;
}

int xdr_confParamsDump_(XDR* xdrs, confParamsDump* dump, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        for (int i = 0; dump->entries != nullptr && i < dump->count; i++) {
            xdr_confParamsEnt_(xdrs, &dump->entries[i]);
        }
        free(dump->timeStamp);
        free(dump->entries);
        dump->timeStamp = nullptr;
        dump->entries = nullptr;
        dump->count = 0;
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        dump->count = 0;
        dump->timeStamp = nullptr;
        dump->entries = nullptr;
    }
    if (!xdr_int(xdrs, &dump->count))
        return 0;
    if (!xdr_replyMessage_(xdrs, &dump->timeStamp))
        return 0;
    // Each entry: element length, flags and the name's length word.
    if (!xdrCountFits_(xdrs, dump->count, 12)) {
        if (decoding) {
            free(dump->timeStamp);
            dump->timeStamp = nullptr;
        }
        return 0;
    }
    if (decoding && dump->count >= 1) {
        dump->entries = static_cast<confParamsEnt*>(
            calloc(static_cast<size_t>(dump->count), sizeof(confParamsEnt)));
        if (dump->entries == nullptr) {
            free(dump->timeStamp);
            dump->timeStamp = nullptr;
            return 0;
        }
    } else if (!decoding && dump->count > 0 && dump->entries == nullptr) {
        return 0;
    }
    for (int i = 0; i < dump->count; i++) {
        if (xdr_arrayElement(xdrs, &dump->entries[i], hdr, xdrCoder_<&xdr_confParamsEnt_>,
                             nullptr)) {
            continue;
        }
        if (decoding) {
            XDR freer;
            xdrmem_create(&freer, nullptr, 0, XDR_FREE);
            for (int j = 0; j <= i; j++)
                xdr_confParamsEnt_(&freer, &dump->entries[j]);
            xdr_destroy(&freer);
            free(dump->timeStamp);
            free(dump->entries);
            dump->timeStamp = nullptr;
            dump->entries = nullptr;
            dump->count = 0;
        }
        return 0;
    }
    return 1;
}

namespace {

int roundedLen(const char* s) {
    return static_cast<int>((strlen(s) + 1) & ~static_cast<size_t>(3));
}

}  // namespace

int confParamsEntXdrSize_(const confParamsEnt* ent) {
    int size = xdrStrSize_(ent->name) + xdrStrSize_(ent->value) + 12;
    if (ent->third != nullptr)
        size += roundedLen(ent->third);
    return size;
}

int confParamsXdrSize_(const confParamsDump* dump) {
    int size = dump->timeStamp == nullptr ? 8 : roundedLen(dump->timeStamp) + 8;
    size += 4;
    for (int i = 0; dump->entries != nullptr && i < dump->count; i++) {
        const confParamsEnt& e = dump->entries[i];
        size += xdrStrSize_(e.name) + xdrStrSize_(e.value) +
                (e.third != nullptr ? roundedLen(e.third) : 0) + 8;
    }
    return size;
}
