// Coders of the placement and load records.  Every count from the wire is
// checked against the bytes left before anything is allocated, so a short
// message with a huge count fails at once.
#include "msg/rec_place.h"

#include <cstdlib>
#include <cstring>

#include "msg/xdrext.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

// The decoded-reply buffers of this module's kinds.
struct {
    placeReplyEnt* place;
    void* load;
    placeReplyEnt* xfer;
} bufs;

// Least wire bytes of one element-wrapped placement entry: the element's
// length word, the name's length word and the count.
const unsigned kMinPlaceElem = 12;

void freeNames(decisionReq* req) {
    if (req->names != nullptr) {
        for (int i = 0; i < req->numNames; i++)
            free(req->names[i]);
        free(req->names);
    }
    req->names = nullptr;
}

// The requirement with its long form: the plain field here, the extension
// list later (after the fields that follow it on the wire).
int resReqField(XDR* xdrs, char** resReq, extParamList* list) {
    if (xdrs->x_op == XDR_DECODE)
        return xdrHeapString_(xdrs, resReq, RESREQ_PLAIN_LIMIT);
    return xdr_longString_(xdrs, *resReq, list, EXT_KEY_RESREQ, RESREQ_PLAIN_LIMIT);
}

// The extension list behind a record, for peers of version 34 or more.  A
// requirement in it is held to RESREQ_LONG_LIMIT bytes.
int resReqExt(XDR* xdrs, char** resReq, extParamList* list) {
    if (!xdr_extParamList(xdrs, list)) {
        extParamListFree_(list);
        return 0;
    }
    if (xdrs->x_op == XDR_DECODE && !extParamListTakeResReq_(list, resReq))
        return 0;
    extParamListFree_(list);
    return 1;
}

// Decodes count element-wrapped placement entries into a fresh buffer that
// replaces *buf.  0 on failure (the buffer is then gone).
int placeEntries(XDR* xdrs, ZEBHeader* hdr, int count, placeReplyEnt** entries, placeReplyEnt** buf,
                 bool setNoMem) {
    if (xdrs->x_op == XDR_DECODE) {
        free(*buf);
        *buf = nullptr;
        *entries = nullptr;
        if (count > 0) {
            *buf = static_cast<placeReplyEnt*>(
                calloc(static_cast<size_t>(count), sizeof(placeReplyEnt)));
            if (*buf == nullptr) {
                if (setNoMem)
                    nqerrno = NQE_NO_MEM;
                return 0;
            }
        }
        *entries = *buf;
    } else if (count > 0 && *entries == nullptr) {
        return 0;
    }
    for (int i = 0; i < count; i++) {
        if (!xdr_arrayElement(xdrs, &(*entries)[i], hdr, xdrCoder_<&xdr_placeReplyEnt>, nullptr)) {
            if (xdrs->x_op == XDR_DECODE) {
                free(*buf);
                *buf = nullptr;
                *entries = nullptr;
            }
            return 0;
        }
    }
    return 1;
}

void releaseIfOurs(placeReplyEnt** entries, placeReplyEnt** buf) {
    if (*entries != nullptr && *entries == *buf) {
        free(*buf);
        *buf = nullptr;
    }
    *entries = nullptr;
}

}  // namespace

int xdr_decisionReq(XDR* xdrs, decisionReq* req, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        freeNames(req);
        req->numNames = 0;
        free(req->resReq);
        req->resReq = nullptr;
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    extParamList list;
    memset(&list, 0, sizeof list);
    bool ok = false;
    if (decoding) {
        req->hostType[0] = '\0';
        req->names = nullptr;
    }
    do {
        if (!xdr_int(xdrs, &req->selection) || !xdr_int(xdrs, &req->options) ||
            !xdrCharArray_(xdrs, req->hostType, DECISION_HOSTTYPE_LEN) ||
            !xdr_int(xdrs, &req->numHosts)) {
            break;
        }
        if (!resReqField(xdrs, &req->resReq, &list))
            break;
        if (!xdr_int(xdrs, &req->numNames))
            break;
        if (!xdrCountFits_(xdrs, req->numNames, 4))
            break;
        if (decoding && req->numNames > 0) {
            req->names =
                static_cast<char**>(calloc(static_cast<size_t>(req->numNames), sizeof(char*)));
            if (req->names == nullptr)
                break;
        }
        if (req->numNames > 0 &&
            (req->names == nullptr ||
             !xdr_stringArray_(xdrs, req->names, PLACE_HOSTNAME_LEN, req->numNames))) {
            break;
        }
        if (xdrPeerVersion_(hdr) < 34) {
            extParamListFree_(&list);
            return 1;
        }
        if (!resReqExt(xdrs, &req->resReq, &list)) {
            nq_logmsg(LOG_ERR, "xdr_decisionReq:version=%d", xdrPeerVersion_(hdr));
            break;
        }
        ok = true;
    } while (false);
    extParamListFree_(&list);
    if (!ok && decoding) {
        freeNames(req);
        free(req->resReq);
        req->resReq = nullptr;
    }
    return ok ? 1 : 0;
}

int decisionReqXdrSize_(const decisionReq* req) {
    int size = xdrStrSize_(req->resReq) + 56;
    for (int i = 0; req->names != nullptr && i < req->numNames; i++) {
        size += xdrStrSize_(req->names[i]);
    }
    return size;
}

int xdr_placeReplyEnt(XDR* xdrs, placeReplyEnt* ent) {
    return xdrCharArray_(xdrs, ent->hostName, PLACE_HOSTNAME_LEN) && xdr_int(xdrs, &ent->count);
}

int xdr_placeReply(XDR* xdrs, placeReply* reply, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        releaseIfOurs(&reply->entries, &bufs.place);
        reply->count = 0;
        return 1;
    }
    if (!xdr_int(xdrs, &reply->count))
        return 0;
    if (!xdrCountFits_(xdrs, reply->count, kMinPlaceElem))
        return 0;
    return placeEntries(xdrs, hdr, reply->count, &reply->entries, &bufs.place, false);
}

int xdr_loadReplyEnt(XDR* xdrs, loadReplyEnt* ent, ZEBHeader*, int32_t* nIndx) {
    if (!xdrCharArray_(xdrs, ent->hostName, PLACE_HOSTNAME_LEN))
        return 0;
    int nWords = *nIndx / 32 + 2;
    for (int i = 0; i < nWords; i++) {
        if (!xdr_int(xdrs, &ent->status[i]))
            return 0;
    }
    for (int i = 0; i < *nIndx; i++) {
        if (!xdr_float(xdrs, &ent->li[i]))
            return 0;
    }
    return 1;
}

namespace {

// Carves the load-reply buffer: entries, value arrays, 40-byte name
// buffers, status words.  0 when it cannot be had.
int carveLoadBuffer(loadReply* reply) {
    const size_t hosts = static_cast<size_t>(reply->nHosts);
    const size_t nIndx = static_cast<size_t>(reply->nIndx);
    const size_t nWords = nIndx / 32 + 2;
    size_t size = hosts * sizeof(loadReplyEnt) + hosts * nIndx * sizeof(float) +
                  nIndx * LOAD_INDEXNAME_LEN + hosts * nWords * sizeof(int32_t);
    char* buf = static_cast<char*>(calloc(size != 0 ? size : 1, 1));
    if (buf == nullptr)
        return 0;
    bufs.load = buf;
    auto* ents = reinterpret_cast<loadReplyEnt*>(buf);
    char* p = buf + hosts * sizeof(loadReplyEnt);
    for (size_t h = 0; h < hosts; h++, p += nIndx * sizeof(float)) {
        ents[h].li = reinterpret_cast<float*>(p);
    }
    for (size_t i = 0; i < nIndx; i++, p += LOAD_INDEXNAME_LEN)
        reply->indicies[i] = p;
    for (size_t h = 0; h < hosts; h++, p += nWords * sizeof(int32_t)) {
        ents[h].status = reinterpret_cast<int32_t*>(p);
    }
    reply->loadMatrix = ents;
    return 1;
}

void dropLoadBuffer(loadReply* reply) {
    free(bufs.load);
    bufs.load = nullptr;
    reply->loadMatrix = nullptr;
    if (reply->indicies != nullptr)
        reply->indicies[0] = nullptr;
}

}  // namespace

int xdr_loadReply(XDR* xdrs, loadReply* reply, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        if (reply->loadMatrix != nullptr && static_cast<void*>(reply->loadMatrix) == bufs.load) {
            free(bufs.load);
            bufs.load = nullptr;
        }
        reply->loadMatrix = nullptr;
        free(reply->indicies);
        reply->indicies = nullptr;
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    // The record's nIndx is the size of its index-name array until a new
    // array is in place, so the counts are read into locals first.
    int32_t nHosts = reply->nHosts;
    int32_t nIndx = reply->nIndx;
    if (!xdr_int(xdrs, &nHosts) || !xdr_int(xdrs, &nIndx))
        return 0;
    if (nIndx < 0 || nHosts < 0)
        return 0;
    if (decoding) {
        // Each index name takes a length word; each host an element word, a
        // name word, its status words and its values.
        const uint64_t perHost =
            8 + (static_cast<uint64_t>(nIndx) / 32 + 2) * 4 + static_cast<uint64_t>(nIndx) * 4;
        if (static_cast<uint64_t>(nIndx) * 4 + static_cast<uint64_t>(nHosts) * perHost >
            xdrBytesLeft_(xdrs)) {
            return 0;
        }
        free(bufs.load);
        bufs.load = nullptr;
        reply->loadMatrix = nullptr;
        if (reply->indicies == nullptr || nIndx > reply->nIndx) {
            size_t want = static_cast<size_t>(nIndx) + 1;
            void* grown = realloc(reply->indicies, want * sizeof(char*));
            if (grown == nullptr)
                return 0;
            reply->indicies = static_cast<char**>(grown);
        }
        reply->indicies[0] = nullptr;
        reply->nHosts = nHosts;
        reply->nIndx = nIndx;
        if (!carveLoadBuffer(reply))
            return 0;
    } else if ((reply->nIndx > 0 && reply->indicies == nullptr) ||
               (reply->nHosts > 0 && reply->loadMatrix == nullptr)) {
        return 0;
    }
    for (int i = 0; i < reply->nIndx; i++) {
        int ok = decoding ? xdrCharArray_(xdrs, reply->indicies[i], LOAD_INDEXNAME_LEN)
                          : xdrHeapString_(xdrs, &reply->indicies[i], LOAD_INDEXNAME_LEN);
        if (!ok) {
            if (decoding)
                dropLoadBuffer(reply);
            return 0;
        }
    }
    if (decoding)
        reply->indicies[reply->nIndx] = nullptr;
    for (int i = 0; i < reply->nHosts; i++) {
        if (!xdr_arrayElement(xdrs, &reply->loadMatrix[i], hdr, xdrCoder_<&xdr_loadReplyEnt>,
                              &reply->nIndx)) {
            if (decoding)
                dropLoadBuffer(reply);
            return 0;
        }
    }
    bool failed = false;
    if (!decoding || xdrPeerVersion_(hdr) >= 5) {
        failed = !xdr_int(xdrs, &reply->flags);
    } else {
        reply->flags = 0;
    }
    if (!failed && (!decoding || xdrPeerVersion_(hdr) >= 13)) {
        failed = !xdr_int(xdrs, &reply->changeCount);
    } else if (!failed) {
        reply->changeCount = 0;
    }
    if (failed) {
        if (decoding)
            dropLoadBuffer(reply);
        return 0;
    }
    return 1;
}

int xdr_jobXfer(XDR* xdrs, jobXfer* xfer, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        free(xfer->resReq);
        xfer->resReq = nullptr;
        releaseIfOurs(&xfer->placeInfo, &bufs.xfer);
        xfer->count = 0;
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    extParamList list;
    memset(&list, 0, sizeof list);
    bool ok = false;
    do {
        if (!xdr_int(xdrs, &xfer->count))
            break;
        if (!resReqField(xdrs, &xfer->resReq, &list))
            break;
        if (!xdrCountFits_(xdrs, xfer->count, kMinPlaceElem))
            break;
        if (!placeEntries(xdrs, hdr, xfer->count, &xfer->placeInfo, &bufs.xfer, true))
            break;
        if (xdrPeerVersion_(hdr) > 33 && !resReqExt(xdrs, &xfer->resReq, &list)) {
            if (decoding)
                releaseIfOurs(&xfer->placeInfo, &bufs.xfer);
            break;
        }
        ok = true;
    } while (false);
    extParamListFree_(&list);
    if (!ok && decoding) {
        free(xfer->resReq);
        xfer->resReq = nullptr;
    }
    return ok ? 1 : 0;
}

int jobXferXdrSize_(const jobXfer* xfer) {
    int size = xdrStrSize_(xfer->resReq) + 4;
    if (xfer->count >= 1)
        size += xfer->count * 68;
    return size;
}

int xdr_indexVectors_(XDR* xdrs, indexVectors* rec) {
    if (!xdr_int(xdrs, &rec->word0) || !xdr_int(xdrs, &rec->word1))
        return 0;
    for (float& f : rec->vector0) {
        if (!xdr_float(xdrs, &f))
            return 0;
    }
    for (float& f : rec->vector1) {
        if (!xdr_float(xdrs, &f))
            return 0;
    }
    return 1;
}

int xdr_indexVectorsExt_(XDR* xdrs, indexVectorsExt* rec) {
    if (!xdr_indexVectors_(xdrs, &rec->base))
        return 0;
    for (auto& triple : rec->triples) {
        for (int32_t& w : triple) {
            if (!xdr_int(xdrs, &w))
                return 0;
        }
    }
    return xdrCharArray_(xdrs, rec->text0, sizeof rec->text0) &&
           xdrCharArray_(xdrs, rec->text1, sizeof rec->text1) &&
           xdrCharArray_(xdrs, rec->text2, sizeof rec->text2);
}
