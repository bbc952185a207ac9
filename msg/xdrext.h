// The key/value extension list that carries long string values to peers new
// enough to read it, while older peers see "" in the record's old
// fixed-length field; and the coders built on it.
#pragma once

#include <rpc/xdr.h>

#include "msg/header.h"

enum {
    EXT_PARAM_MAX = 40,
    EXT_KEY_LONG_FIELD = 20,  // full text of a long string field
    EXT_KEY_RESREQ = 33,      // full resource-requirement string
    RESREQ_PLAIN_LIMIT = 512,
    // The full requirement under key 33: what a request datagram holds
    // beside the rest of its record, well inside the daemon's receive
    // buffer of at least 16 KB.
    RESREQ_LONG_LIMIT = 4096,
};

struct extParam {
    int key;
    char* value;  // heap copy owned by the list until a decoder takes it over
};

// Zero it before use.
struct extParamList {
    int count;  // entries in use, 0 to 40
    extParam entries[EXT_PARAM_MAX];
};

// Appends a heap copy of value under key; 0 when the list is full or the
// copy cannot be made (the list is then unchanged).
int extParamListAdd_(extParamList* list, int key, const char* value);
// Codes the list: count, then (key, string) per entry.  Decode refuses a
// count above 40, and a value under key 33 longer than RESREQ_LONG_LIMIT
// before it is copied; a failed decode leaves no value allocated.
int xdr_extParamList(XDR* xdrs, extParamList* list);
// Frees every value and nulls it; a count above 40 counts as 40.
void extParamListFree_(extParamList* list);
// The decoding side of a field with an extension: a value under key replaces
// *field (the old string freed); values under other keys are freed.  Every
// value pointer of the list is cleared.
void extParamListTake_(extParamList* list, int key, char** field);
// The same for a resource requirement under key 33, which may be at most
// RESREQ_LONG_LIMIT bytes: a longer one is refused (0, every value freed,
// *field unchanged) before anyone parses it.
int extParamListTakeResReq_(extParamList* list, char** field);

// Encode side of a possibly long string: shorter than limit, it goes as a
// string of at most limit; otherwise "" goes in the field and the string is
// added to the list under key (0 when the list is full).
int xdr_longString_(XDR* xdrs, const char* str, extParamList* list, int key, int limit);
int xdr_longString256_(XDR* xdrs, const char* str, extParamList* list, int key);

// A resource-requirement string (plain field of at most 512, then, for
// version 34 and later, the list with its full form under key 33, of at
// most RESREQ_LONG_LIMIT: a longer requirement does not decode).  Decode allocates
// *resReq when null (REQUIRES otherwise: room for 513 bytes).
// A null string encodes as "".
int xdr_resreqExt(XDR* xdrs, char** resReq, ZEBHeader* hdr);

// A string field held in a caller's buffer of max bytes, with its long form
// under key 20 for peers above version 16.  A long form that does not fit
// the buffer is refused.
struct longStringField {
    char* buf;
    int max;
};
int xdr_longStringField_(XDR* xdrs, longStringField* field, ZEBHeader* hdr);
