// The extension list and the long-string coders.  A long value travels
// twice-compatible: "" in the old bounded field for old peers, the full text
// in the list for new ones.
#include "msg/xdrext.h"

#include <cstdlib>
#include <cstring>

#include "msg/xdrguard.h"
#include "msg/xdrutil.h"

namespace {

int clampedCount(const extParamList* list) {
    if (list->count < 0)
        return 0;
    return list->count > EXT_PARAM_MAX ? EXT_PARAM_MAX : list->count;
}

// A requirement's length is judged from its length word, before a byte of
// it is copied.
int entryValue(XDR* xdrs, extParam* e) {
    if (xdrs->x_op == XDR_DECODE && e->key == EXT_KEY_RESREQ)
        return xdrHeapString_(xdrs, &e->value, RESREQ_LONG_LIMIT);
    return xdr_var_string(xdrs, &e->value);
}

}  // namespace

int extParamListAdd_(extParamList* list, int key, const char* value) {
    if (list->count < 0 || list->count >= EXT_PARAM_MAX)
        return 0;
    char* copy = strdup(value ? value : "");
    if (copy == nullptr)
        return 0;
    list->entries[list->count].key = key;
    list->entries[list->count].value = copy;
    list->count++;
    return 1;
}

void extParamListFree_(extParamList* list) {
    int n = clampedCount(list);
    for (int i = 0; i < n; i++) {
        free(list->entries[i].value);
        list->entries[i].value = nullptr;
    }
}

int xdr_extParamList(XDR* xdrs, extParamList* list) {
    if (xdrs->x_op == XDR_FREE) {
        extParamListFree_(list);
        return 1;
    }
    int count = list->count;
    if (!xdr_int(xdrs, &count))
        return 0;
    // Each entry takes at least a key and a length word.
    if (count > EXT_PARAM_MAX || !xdrCountFits_(xdrs, count, 8))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        memset(list, 0, sizeof(*list));
        list->count = count;
    }
    for (int i = 0; i < count; i++) {
        extParam& e = list->entries[i];
        if (!xdr_int(xdrs, &e.key) || !entryValue(xdrs, &e)) {
            if (xdrs->x_op == XDR_DECODE) {
                extParamListFree_(list);
                list->count = 0;
            }
            return 0;
        }
    }
    return 1;
}

void extParamListTake_(extParamList* list, int key, char** field) {
    int n = clampedCount(list);
    for (int i = 0; i < n; i++) {
        extParam& e = list->entries[i];
        if (e.key == key && e.value != nullptr) {
            free(*field);
            *field = e.value;
        } else {
            free(e.value);
        }
        e.value = nullptr;
    }
}

int extParamListTakeResReq_(extParamList* list, char** field) {
    const int n = clampedCount(list);
    for (int i = 0; i < n; i++) {
        const extParam& e = list->entries[i];
        if (e.key == EXT_KEY_RESREQ && e.value != nullptr &&
            strlen(e.value) > static_cast<size_t>(RESREQ_LONG_LIMIT)) {
            extParamListFree_(list);
            return 0;
        }
    }
    extParamListTake_(list, EXT_KEY_RESREQ, field);
    return 1;
}

int xdr_longString_(XDR* xdrs, const char* str, extParamList* list, int key, int limit) {
    if (limit < 0)
        return 0;
    if (str == nullptr)
        str = "";
    char empty[1] = "";
    if (strlen(str) < static_cast<size_t>(limit)) {
        char* p = const_cast<char*>(str);
        return xdrHeapString_(xdrs, &p, static_cast<unsigned>(limit));
    }
    char* p = empty;
    if (!xdrHeapString_(xdrs, &p, static_cast<unsigned>(limit)))
        return 0;
    return extParamListAdd_(list, key, str);
}

int xdr_longString256_(XDR* xdrs, const char* str, extParamList* list, int key) {
    return xdr_longString_(xdrs, str, list, key, 256);
}

int xdr_resreqExt(XDR* xdrs, char** resReq, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        free(*resReq);
        *resReq = nullptr;
        return 1;
    }
    extParamList list;
    memset(&list, 0, sizeof(list));
    bool allocated = false;
    if (xdrs->x_op == XDR_DECODE) {
        allocated = *resReq == nullptr;
        if (!xdrHeapString_(xdrs, resReq, RESREQ_PLAIN_LIMIT))
            return 0;
    } else if (!xdr_longString_(xdrs, *resReq, &list, EXT_KEY_RESREQ, RESREQ_PLAIN_LIMIT)) {
        extParamListFree_(&list);
        return 0;
    }
    if (xdrPeerVersion_(hdr) <= 33) {
        extParamListFree_(&list);
        return 1;
    }
    if (!xdr_extParamList(xdrs, &list)) {
        extParamListFree_(&list);
        if (allocated) {
            free(*resReq);
            *resReq = nullptr;
        }
        return 0;
    }
    if (xdrs->x_op == XDR_DECODE && !extParamListTakeResReq_(&list, resReq)) {
        if (allocated) {
            free(*resReq);
            *resReq = nullptr;
        }
        return 0;
    }
    extParamListFree_(&list);
    return 1;
}

int xdr_longStringField_(XDR* xdrs, longStringField* field, ZEBHeader* hdr) {
    if (field->buf == nullptr || field->max <= 0)
        return 0;
    if (xdrs->x_op == XDR_FREE)
        return 1;  // the buffer is the caller's
    extParamList list;
    memset(&list, 0, sizeof(list));
    if (xdrs->x_op == XDR_ENCODE) {
        size_t n = strnlen(field->buf, static_cast<size_t>(field->max));
        if (n >= static_cast<size_t>(field->max))
            return 0;
        if (!xdr_longString256_(xdrs, field->buf, &list, EXT_KEY_LONG_FIELD)) {
            extParamListFree_(&list);
            return 0;
        }
    } else if (!xdrCharArray_(xdrs, field->buf, static_cast<unsigned>(field->max))) {
        return 0;
    }
    int ok = 1;
    if (xdrPeerVersion_(hdr) > 16) {
        ok = xdr_extParamList(xdrs, &list);
        if (ok && xdrs->x_op == XDR_DECODE && list.count > 0 &&
            list.entries[0].key == EXT_KEY_LONG_FIELD && list.entries[0].value != nullptr) {
            // The copy is bounded by the caller's buffer: a longer value is
            // refused rather than cut or written past the buffer.
            size_t n = strlen(list.entries[0].value);
            if (n < static_cast<size_t>(field->max))
                memcpy(field->buf, list.entries[0].value, n + 1);
            else
                ok = 0;
        }
    }
    extParamListFree_(&list);
    return ok;
}
