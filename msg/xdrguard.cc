// The shared guard of the record decoders.  See xdrguard.h.
#include "msg/xdrguard.h"

#include <cstdlib>
#include <cstring>

namespace {

// Wire bytes of a string of n characters, length word included.
uint64_t stringWireSize(uint64_t n) { return 4 + ((n + 3) & ~uint64_t{3}); }

// Reads the next length word without moving the stream.
bool peekLength(XDR* xdrs, u_int* len) {
    u_int pos = xdr_getpos(xdrs);
    if (!xdr_u_int(xdrs, len)) return false;
    return xdr_setpos(xdrs, pos);
}

}  // namespace

unsigned xdrBytesLeft_(XDR* xdrs) { return xdrs->x_handy; }

bool xdrCountFits_(XDR* xdrs, int64_t count, unsigned minBytesEach) {
    if (count < 0) return false;
    if (xdrs->x_op != XDR_DECODE) return true;
    return static_cast<uint64_t>(count) * minBytesEach <= xdrBytesLeft_(xdrs);
}

int xdrCharArray_(XDR* xdrs, char* buf, unsigned size) {
    if (size == 0) return 0;
    switch (xdrs->x_op) {
        case XDR_FREE:
            return 1;
        case XDR_ENCODE: {
            size_t n = strnlen(buf, size);
            if (n >= size) return 0;
            u_int len = static_cast<u_int>(n);
            return xdr_u_int(xdrs, &len) && xdr_opaque(xdrs, buf, len);
        }
        case XDR_DECODE: {
            buf[0] = '\0';
            u_int len;
            if (!xdr_u_int(xdrs, &len)) return 0;
            if (len >= size || stringWireSize(len) - 4 > xdrBytesLeft_(xdrs)) return 0;
            if (!xdr_opaque(xdrs, buf, len)) {
                buf[0] = '\0';
                return 0;
            }
            buf[len] = '\0';
            return 1;
        }
    }
    return 0;
}

int xdrHeapString_(XDR* xdrs, char** sp, unsigned maxLen) {
    switch (xdrs->x_op) {
        case XDR_FREE:
            free(*sp);
            *sp = nullptr;
            return 1;
        case XDR_ENCODE: {
            if (*sp == nullptr) return 0;
            size_t n = strlen(*sp);
            if (n > maxLen) return 0;
            u_int len = static_cast<u_int>(n);
            return xdr_u_int(xdrs, &len) && xdr_opaque(xdrs, *sp, len);
        }
        case XDR_DECODE: {
            u_int len;
            if (!peekLength(xdrs, &len)) return 0;
            if (len > maxLen || stringWireSize(len) > xdrBytesLeft_(xdrs)) return 0;
            bool allocated = false;
            if (*sp == nullptr) {
                *sp = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
                if (*sp == nullptr) return 0;
                allocated = true;
            }
            if (!xdr_u_int(xdrs, &len) || !xdr_opaque(xdrs, *sp, len)) {
                if (allocated) {
                    free(*sp);
                    *sp = nullptr;
                }
                return 0;
            }
            (*sp)[len] = '\0';
            return 1;
        }
    }
    return 0;
}
