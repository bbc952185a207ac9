// Wire coder of the authentication block.  Kinds that carry a credential send
// its length twice (as an int and as the byte array's own count); other
// kinds send the length inside a length-prefixed element so that future
// kinds can carry more without breaking older readers.
#include "msg/auth.h"

#include <cstdlib>
#include <cstring>

#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"

namespace {

bool carriesCredential(int kind) {
    return kind == 2 || kind == 3 || kind == 4;
}

int xdrCredLenElement(XDR* xdrs, int32_t* len, ZEBHeader*) {
    return xdr_int(xdrs, len);
}

int credential(XDR* xdrs, nqxAuth* auth) {
    if (!xdr_int(xdrs, &auth->credLen))
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        free(auth->cred);
        auth->cred = nullptr;
        return 1;
    }
    if (auth->credLen < 0)
        return 0;
    u_int len = static_cast<u_int>(auth->credLen);
    if (xdrs->x_op == XDR_ENCODE) {
        if (len > 0 && auth->cred == nullptr)
            return 0;
        return xdr_bytes(xdrs, &auth->cred, &len, len);
    }
    auth->cred = nullptr;
    // The byte array's own count word and the credential must be there.
    if (!xdrCountFits_(xdrs, static_cast<int64_t>(auth->credLen) + 4, 1))
        return 0;
    auth->cred = static_cast<char*>(calloc(len ? len : 1, 1));
    if (auth->cred == nullptr)
        return 0;
    if (!xdr_bytes(xdrs, &auth->cred, &len, static_cast<u_int>(auth->credLen))) {
        free(auth->cred);
        auth->cred = nullptr;
        return 0;
    }
    auth->credLen = static_cast<int32_t>(len);
    return 1;
}

}  // namespace

int xdr_nqxAuth(XDR* xdrs, nqxAuth* auth, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_DECODE) {
        auth->userName[0] = '\0';
        auth->cred = nullptr;
    }
    if (!xdr_int(xdrs, &auth->uid) || !xdr_int(xdrs, &auth->gid) ||
        !xdrCharArray_(xdrs, auth->userName, NQX_AUTH_USER_LEN) || !xdr_int(xdrs, &auth->kind)) {
        return 0;
    }
    if (carriesCredential(auth->kind)) {
        if (!credential(xdrs, auth))
            return 0;
    } else {
        if (xdrs->x_op == XDR_FREE) {
            free(auth->cred);
            auth->cred = nullptr;
        }
        if (!xdr_arrayElement(xdrs, &auth->credLen, hdr, xdrCoder_<&xdrCredLenElement>, nullptr)) {
            return 0;
        }
    }
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            auth->options |= 1;
            return xdr_int(xdrs, &auth->options);
        case XDR_DECODE:
            if (xdrPeerVersion_(hdr) >= 6) {
                if (!xdr_int(xdrs, &auth->options)) {
                    free(auth->cred);
                    auth->cred = nullptr;
                    return 0;
                }
            } else {
                auth->options = -1;
            }
            return 1;
        case XDR_FREE:
            return 1;
    }
    return 0;
}

int nqxAuthXdrSize_(const nqxAuth* auth) {
    int size = static_cast<int>(strnlen(auth->userName, NQX_AUTH_USER_LEN) & ~size_t{3}) + 44;
    if (carriesCredential(auth->kind))
        size += ((auth->credLen > 0 ? auth->credLen : 0) & ~3) + 4;
    return size;
}
