// The coders shared by all records: length-prefixed elements that let old
// peers skip new fields, string arrays, the 32-bit time, ports and
// addresses, two-word 64-bit values, opaque blocks and the free runner.
#include "msg/xdrutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg/xdrguard.h"
#include "util/logger.h"

int xdr_arrayElement(XDR* xdrs, void* element, ZEBHeader* hdr, xdrRecordFn coder, void* handle) {
    u_int start = xdr_getpos(xdrs);
    u_int len = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        if (!xdr_setpos(xdrs, start + 4))
            return 0;
    } else if (xdrs->x_op == XDR_DECODE) {
        if (!xdr_u_int(xdrs, &len))
            return 0;
        if (len < 4)
            return 0;
    }
    if (!coder(xdrs, element, hdr, handle))
        return 0;
    u_int end = xdr_getpos(xdrs);
    if (xdrs->x_op == XDR_ENCODE) {
        len = end - start;
        if (!xdr_setpos(xdrs, start) || !xdr_u_int(xdrs, &len))
            return 0;
    } else if (xdrs->x_op == XDR_DECODE) {
        // The element's own length must cover what its coder read; a
        // length past the buffer leaves the stream where the coder stopped.
        if (len < end - start)
            return 0;
        if (static_cast<uint64_t>(len) - (end - start) > xdrBytesLeft_(xdrs))
            return 1;
    }
    xdr_setpos(xdrs, start + len);
    return 1;
}

int xdr_stringArray_(XDR* xdrs, char** array, int maxLen, int count) {
    if (maxLen < 0 || maxLen >= 512 || !xdrCountFits_(xdrs, count, 4))
        return 0;
    if (count > 0 && array == nullptr)
        return 0;
    for (int i = 0; i < count; i++) {
        switch (xdrs->x_op) {
            case XDR_ENCODE:
                if (!xdrHeapString_(xdrs, &array[i], static_cast<unsigned>(maxLen)))
                    return 0;
                break;
            case XDR_DECODE: {
                char scratch[512];
                char* copy = nullptr;
                if (xdrCharArray_(xdrs, scratch, static_cast<unsigned>(maxLen) + 1)) {
                    copy = strdup(scratch);
                }
                if (copy == nullptr) {
                    for (int j = 0; j < i; j++) {
                        free(array[j]);
                        array[j] = nullptr;
                    }
                    return 0;
                }
                array[i] = copy;
                break;
            }
            case XDR_FREE:
                free(array[i]);
                array[i] = nullptr;
                break;
        }
    }
    return 1;
}

int xdr_time_t(XDR* xdrs, int64_t* value) {
    static const char fname[] = "xdr_time_t";
    switch (xdrs->x_op) {
        case XDR_ENCODE: {
            if (*value > 2147483647) {
                nq_logmsg(LOG_INFO,
                          "%s: The time value is not valid. Changing to the maximum allowed "
                          "value (%d).",
                          fname, 2147483647);
                *value = 2147483647;
            }
            u_int low = static_cast<u_int>(static_cast<uint64_t>(*value) & 0xFFFFFFFFu);
            return xdr_u_int(xdrs, &low);
        }
        case XDR_DECODE: {
            *value = 0;
            u_int low;
            if (!xdr_u_int(xdrs, &low))
                return 0;
            *value = static_cast<int64_t>(low);
            return 1;
        }
        case XDR_FREE:
            return 1;
    }
    return 0;
}

int xdr_boundedString_(XDR* xdrs, char** sp, u_int maxLen) {
    if (xdrs->x_op != XDR_ENCODE || sp == nullptr || *sp == nullptr)
        return xdr_string(xdrs, sp, maxLen);
    const size_t len = strlen(*sp);
    const size_t padded = (len + BYTES_PER_XDR_UNIT - 1) / BYTES_PER_XDR_UNIT * BYTES_PER_XDR_UNIT;
    int32_t* p =
        len > maxLen ? nullptr : XDR_INLINE(xdrs, static_cast<u_int>(BYTES_PER_XDR_UNIT + padded));
    if (p == nullptr)
        return xdr_string(xdrs, sp, maxLen);
    IXDR_PUT_U_INT32(p, static_cast<uint32_t>(len));
    char* bytes = reinterpret_cast<char*>(p);
    memcpy(bytes, *sp, len);
    memset(bytes + len, 0, padded - len);
    return 1;
}

int xdr_var_string(XDR* xdrs, char** sp) {
    if (xdrs->x_op == XDR_DECODE)
        *sp = nullptr;
    return xdrHeapString_(xdrs, sp, ~0u - 1);
}

int xdr_replyMessage_(XDR* xdrs, char** sp) {
    if (xdrs->x_op == XDR_ENCODE && *sp == nullptr) {
        char empty[1] = "";
        char* p = empty;
        return xdr_var_string(xdrs, &p);
    }
    return xdr_var_string(xdrs, sp);
}

int xdr_sizedString_(XDR* xdrs, xdrSizedString* str) {
    if (str->buf == nullptr || str->size <= 0)
        return 0;
    return xdrCharArray_(xdrs, str->buf, static_cast<unsigned>(str->size));
}

namespace {

// A counted byte array of exactly n bytes on encode, at most n on decode,
// copied as it stands into the value's memory.
int countedBytes(XDR* xdrs, void* value, u_int n) {
    if (xdrs->x_op == XDR_FREE)
        return 1;
    char bytes[4] = {0, 0, 0, 0};
    char* p = bytes;
    u_int len = n;
    if (xdrs->x_op == XDR_ENCODE) {
        memcpy(bytes, value, n);
        return xdr_bytes(xdrs, &p, &len, n);
    }
    memset(value, 0, n);
    if (!xdr_bytes(xdrs, &p, &len, n))
        return 0;
    memcpy(value, bytes, len);
    return 1;
}

}  // namespace

int xdr_portno(XDR* xdrs, uint16_t* port) {
    return countedBytes(xdrs, port, 2);
}

int xdr_ipaddr(XDR* xdrs, uint32_t* addr) {
    return countedBytes(xdrs, addr, 4);
}

int xdr_fourWords_(XDR* xdrs, uint32_t* words) {
    for (int i = 0; i < 4; i++) {
        if (!xdr_u_int(xdrs, &words[i]))
            return 0;
    }
    return 1;
}

int xdr_uint64Pair_(XDR* xdrs, uint64_t* value) {
    u_int low = static_cast<u_int>(*value & 0xFFFFFFFFu);
    u_int high = static_cast<u_int>(*value >> 32);
    if (!xdr_u_int(xdrs, &low) || !xdr_u_int(xdrs, &high))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        *value = (static_cast<uint64_t>(high) << 32) | low;
    return 1;
}

int xdr_int64Clamp_(XDR* xdrs, int32_t* value) {
    int high = *value < 0 ? -1 : 0;
    int low = *value;
    if (!xdr_int(xdrs, &high) || !xdr_int(xdrs, &low))
        return 0;
    if (xdrs->x_op != XDR_DECODE)
        return 1;
    if ((high == 0 && low >= 0) || (high == -1 && low < 0))
        *value = low;
    else if (high >= 0)
        *value = 2147483647;
    else
        *value = -2147483647 - 1;
    return 1;
}

int xdr_lenData_(XDR* xdrs, lenData* block) {
    if (!xdr_int(xdrs, &block->len))
        return 0;
    switch (xdrs->x_op) {
        case XDR_FREE:
            free(block->data);
            block->data = nullptr;
            return 1;
        case XDR_ENCODE: {
            if (block->len < 0)
                return 0;
            if (block->len == 0)
                return 1;
            if (block->data == nullptr)
                return 0;
            u_int len = static_cast<u_int>(block->len);
            return xdr_bytes(xdrs, &block->data, &len, len);
        }
        case XDR_DECODE: {
            block->data = nullptr;
            if (block->len == 0)
                return 1;
            if (block->len < 0)
                return 0;
            // The block follows as a counted array: its own length word and
            // at least len bytes must still be there.
            if (!xdrCountFits_(xdrs, static_cast<int64_t>(block->len) + 4, 1))
                return 0;
            block->data = static_cast<char*>(malloc(static_cast<size_t>(block->len)));
            if (block->data == nullptr)
                return 0;
            u_int len = static_cast<u_int>(block->len);
            if (!xdr_bytes(xdrs, &block->data, &len, len)) {
                free(block->data);
                block->data = nullptr;
                return 0;
            }
            return 1;
        }
    }
    return 0;
}

int xdr_passwdBlock_(XDR* xdrs, char** data, int* len) {
    if (xdrs->x_op == XDR_FREE) {
        free(*data);
        *data = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_ENCODE && (*len < 0 || *len > 65))
        return 0;
    u_int n = static_cast<u_int>(*len);
    bool allocated = xdrs->x_op == XDR_DECODE && *data == nullptr;
    if (!xdr_bytes(xdrs, data, &n, 65)) {
        if (allocated) {
            free(*data);
            *data = nullptr;
        }
        return 0;
    }
    *len = static_cast<int>(n);
    return 1;
}

int xdr_floatValue_(XDR* xdrs, float* value) {
    return xdr_float(xdrs, value);
}

int xdr_ktext(XDR* xdrs, ktext* text) {
    if (!xdr_int(xdrs, &text->length))
        return 0;
    if (xdrs->x_op == XDR_DECODE)
        text->mbz = 0;
    if (text->length == 0 || xdrs->x_op == XDR_FREE)
        return 1;
    // A length beyond the data area is refused, never stored.
    bool ok = text->length > 0 && text->length <= KTEXT_MAX;
    if (ok) {
        char* p = reinterpret_cast<char*>(text->dat);
        u_int len = static_cast<u_int>(text->length);
        ok = xdr_bytes(xdrs, &p, &len, len);
    }
    if (!ok) {
        fprintf(stderr, "xdr_ktext: failed length %d\n", text->length);
        return 0;
    }
    return 1;
}

void runXdrFree_(xdrRecordFn coder, void* record, ZEBHeader* hdr) {
    XDR xdrs;
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    coder(&xdrs, record, hdr, nullptr);
    xdr_destroy(&xdrs);
}

int xdrStrSize_(const char* str) {
    if (str == nullptr)
        return 4;
    return static_cast<int>((strlen(str) + 7) & ~static_cast<size_t>(3));
}
