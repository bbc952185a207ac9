// Daemon-to-daemon records between cluster masters.
//
// The address and port travel as counted opaque data whose counts are fixed
// (4 and 2); a peer that sends another count is refused rather than read
// past or padded.
#include "base/roq/load/daemonrec.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "msg/addr.h"
#include "msg/rec_topo.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "msg/xtree.h"

namespace {

// Exactly n opaque bytes behind their count.  The bytes live in the
// record itself: the free direction has nothing to release.
bool fixedOpaque(XDR* xdrs, void* data, u_int n) {
    if (xdrs->x_op == XDR_FREE)
        return true;
    char buf[8] = {};
    char* p = buf;
    u_int len = n;
    if (xdrs->x_op == XDR_ENCODE)
        memcpy(buf, data, n);
    if (!xdr_bytes(xdrs, &p, &len, n))
        return false;
    if (xdrs->x_op == XDR_DECODE) {
        if (len != n)
            return false;
        memcpy(data, buf, n);
    }
    return true;
}

int version(const ZEBHeader* hdr) {
    return xdrPeerVersion_(hdr);
}

int entryCoder(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_rmtHostInfo(xdrs, static_cast<rmtHostInfo*>(record), hdr);
}

}  // namespace

int xdr_clusterReg(XDR* xdrs, clusterReg* reg) {
    return xdrCharArray_(xdrs, reg->clusterName, sizeof reg->clusterName) &&
           xdrCharArray_(xdrs, reg->masterName, sizeof reg->masterName) &&
           fixedOpaque(xdrs, &reg->addr, 4) && fixedOpaque(xdrs, &reg->port, 2);
}

int xdr_rmtHostInfo(XDR* xdrs, rmtHostInfo* e, ZEBHeader* hdr) {
    const int v = version(hdr);
    if (xdrs->x_op == XDR_FREE) {
        freeRmtHostInfoTree(e);
        return 1;
    }
    if (!xdrCharArray_(xdrs, e->hostName, sizeof e->hostName) || !xdr_int(xdrs, &e->hostNo) ||
        !xdr_int(xdrs, &e->infoFlags) || !xdr_int(xdrs, &e->maxMem))
        return 0;
    if (v >= 15) {
        if (!xdr_int(xdrs, &e->procCount1) || !xdr_int(xdrs, &e->procCount2))
            return 0;
    } else if (xdrs->x_op == XDR_DECODE) {
        e->procCount1 = 2;
        e->procCount2 = 1;
    }
    if (v == 16) {
        u_int a = 0;
        if (xdrs->x_op == XDR_ENCODE && e->addr.ss_family == AF_INET)
            a = ntohl(reinterpret_cast<sockaddr_in*>(&e->addr)->sin_addr.s_addr);
        if (!xdr_u_int(xdrs, &a))
            return 0;
        if (xdrs->x_op == XDR_DECODE) {
            memset(&e->addr, 0, sizeof e->addr);
            auto* sin = reinterpret_cast<sockaddr_in*>(&e->addr);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(a);
        }
    } else if (v >= 17) {
        char text[66] = {};
        if (xdrs->x_op == XDR_ENCODE &&
            sockaddr_ntop(reinterpret_cast<sockaddr*>(&e->addr), text, sizeof text, 0) == nullptr)
            return 0;
        if (!xdrCharArray_(xdrs, text, sizeof text))
            return 0;
        if (xdrs->x_op == XDR_DECODE) {
            memset(&e->addr, 0, sizeof e->addr);
            if (sockaddr_pton(reinterpret_cast<sockaddr*>(&e->addr), text) != 0)
                return 0;
        }
    }
    if (v >= 18) {
        if (!xdr_int(xdrs, &e->cores_per_proc) || !xdr_int(xdrs, &e->threads_per_core))
            return 0;
    } else if (xdrs->x_op == XDR_DECODE) {
        e->cores_per_proc = e->procCount2;
        e->threads_per_core = -1;
    }
    if (v >= 26) {
        int has = xdrs->x_op == XDR_ENCODE && e->topology != nullptr ? 1 : 0;
        if (!xdr_int(xdrs, &has))
            return 0;
        if (has) {
            if (xdrs->x_op == XDR_DECODE && e->topology == nullptr) {
                e->topology = static_cast<xtree*>(calloc(1, sizeof(xtree)));
                if (e->topology == nullptr)
                    return 0;
                xtree_init(e->topology);
            }
            if (!xtree_xdr(xdrs, e->topology))
                return 0;
        }
    }
    return 1;
}

int encodeHostInfoExtra(XDR* xdrs, rmtHostInfoArray* array, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        freeRmtHostInfoArray(array, 1);
        return 1;
    }
    if (version(hdr) < 14) {
        if (xdrs->x_op == XDR_DECODE) {
            array->count = 0;
            array->entries = nullptr;
        }
        return 1;
    }
    if (!xdr_int(xdrs, &array->count))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        array->entries = nullptr;
        // Each entry is at least its length word and four ints.
        if (!xdrCountFits_(xdrs, array->count, 20)) {
            array->count = 0;
            return 0;
        }
        if (array->count > 0) {
            array->entries = static_cast<rmtHostInfo*>(
                calloc(static_cast<size_t>(array->count), sizeof(rmtHostInfo)));
            if (array->entries == nullptr) {
                array->count = 0;
                return 0;
            }
            for (int i = 0; i < array->count; i++) {
                array->entries[i].topology = static_cast<xtree*>(calloc(1, sizeof(xtree)));
                if (array->entries[i].topology == nullptr)
                    return 0;
                xtree_init(array->entries[i].topology);
            }
        }
    }
    for (int i = 0; i < array->count; i++)
        if (!xdr_arrayElement(xdrs, &array->entries[i], hdr, entryCoder, nullptr))
            return 0;
    return 1;
}

int rmtHostInfoSize(const rmtHostInfo* entry) {
    if (entry == nullptr)
        return 0;
    return 180 + (entry->topology != nullptr ? xtree_xdrSize(entry->topology) : 0);
}

int rmtHostInfoArraySize(const rmtHostInfoArray* array) {
    int size = 16;
    for (int i = 0; array != nullptr && i < array->count; i++)
        size += rmtHostInfoSize(&array->entries[i]) + 4;
    return size;
}

void freeRmtHostInfoTree(rmtHostInfo* entry) {
    if (entry == nullptr || entry->topology == nullptr)
        return;
    xtree_free(entry->topology);
    entry->topology = nullptr;
}

void freeRmtHostInfoArray(rmtHostInfoArray* array, int withTrees) {
    if (array == nullptr)
        return;
    if (withTrees)
        for (int i = 0; i < array->count && array->entries != nullptr; i++)
            freeRmtHostInfoTree(&array->entries[i]);
    free(array->entries);
    array->entries = nullptr;
    array->count = 0;
}

int xdr_resourcePair(XDR* xdrs, resourcePair* pair) {
    return xdr_var_string(xdrs, &pair->name) && xdr_var_string(xdrs, &pair->value);
}

void freeResourcePairs(resourcePair* pairs, int count) {
    if (pairs == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        free(pairs[i].name);
        free(pairs[i].value);
    }
    free(pairs);
}

int xdr_nothing() {
    return 1;
}

const char* getSysErrText(int code) {
    static char buf[1024];
    const char* text = strerror_r(code, buf, sizeof buf);
    if (text != buf)
        snprintf(buf, sizeof buf, "%s", text);
    for (char* p = buf; *p != '\0'; p++)
        if (*p == '\n' || *p == '\r')
            *p = ' ';
    return buf;
}
