// The authentication block that privileged requests carry in front of their
// bodies.  It only carries the sender's claims; the request handlers decide
// whether to believe them.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/header.h"

// Kinds of authentication (how the request is authenticated).
enum {
    NQX_AUTH_DEFAULT = 0,
    NQX_AUTH_IDENT = 1,
    NQX_AUTH_UAUTH = 3,  // credential produced by the external authentication program
    NQX_AUTH_NONE = 5,
};
enum { NQX_AUTH_USER_LEN = 40 };

struct nqxAuth {
    int32_t uid;
    int32_t gid;
    char userName[NQX_AUTH_USER_LEN];
    int32_t kind;     // NQX_AUTH_*; kinds 2, 3 and 4 carry a credential
    int32_t credLen;  // bytes of credential
    char* cred;       // the credential; allocated by decode, released by free
    int32_t options;  // bit 0 set by every encode; -1 from peers below version 6
};

// Codes the block.  Decode refuses a credential length that is negative or
// longer than the bytes left; on failure it leaves nothing allocated.
int xdr_nqxAuth(XDR* xdrs, nqxAuth* auth, ZEBHeader* hdr);

// Encoded-size estimate of the block for sizing send buffers.
int nqxAuthXdrSize_(const nqxAuth* auth);
