// Coders of the shared-configuration records.  The name tables are decoded
// into one process-wide buffer, replaced by each decode, so that the many
// small names of a reply cost one allocation; the buffer belongs to the
// thread that sends requests and has no lock.
#include "msg/records_shared.h"

#include <cstdlib>
#include <cstring>

#include "msg/xdrguard.h"
#include "msg/xdrutil.h"

namespace {

struct SharedRecordsState {
    void* nameTables = nullptr;        // the last decoded shortInfo's block
    const shortInfo* owner = nullptr;  // the record it was decoded into
};

SharedRecordsState& state() {
    static SharedRecordsState s;
    return s;
}

// Allocates the block of nRes pointers followed by one 40-byte slot per
// name and points the record's name slots at consecutive slots.
bool allocNameTables(shortInfo* info) {
    size_t names = static_cast<size_t>(info->nRes) + info->nTypes + info->nModels;
    size_t ptrBytes = static_cast<size_t>(info->nRes) * sizeof(char*);
    char* block = static_cast<char*>(calloc(1, ptrBytes + names * NQ_NAME_LEN));
    if (block == nullptr)
        return false;
    state().nameTables = block;
    state().owner = info;
    info->resName = reinterpret_cast<char**>(block);
    char* slot = block + ptrBytes;
    for (int i = 0; i < info->nRes; i++, slot += NQ_NAME_LEN)
        info->resName[i] = slot;
    for (int i = 0; i < info->nTypes; i++, slot += NQ_NAME_LEN)
        info->hostTypes[i] = slot;
    for (int i = 0; i < info->nModels; i++, slot += NQ_NAME_LEN)
        info->hostModels[i] = slot;
    return true;
}

void forgetNameTables(shortInfo* info) {
    info->resName = nullptr;
    for (char*& p : info->hostTypes)
        p = nullptr;
    for (char*& p : info->hostModels)
        p = nullptr;
}

int names(XDR* xdrs, char** slots, int count) {
    for (int i = 0; i < count; i++) {
        if (xdrs->x_op == XDR_ENCODE) {
            if (!xdrHeapString_(xdrs, &slots[i], NQ_NAME_LEN - 1))
                return 0;
        } else if (!xdrCharArray_(xdrs, slots[i], NQ_NAME_LEN)) {
            return 0;
        }
    }
    return 1;
}

int resourceDefElement(XDR* xdrs, resourceDef* def, ZEBHeader*) {
    return xdr_resourceDef(xdrs, def);
}

}  // namespace

int xdr_shortInfo(XDR* xdrs, shortInfo* info) {
    SharedRecordsState& s = state();
    if (xdrs->x_op == XDR_FREE) {
        // Only the record the block was decoded into frees it: an older
        // record's names point to a block a later decode freed, and the
        // allocator may have handed out that same address again for the
        // current block.
        if (s.nameTables != nullptr && info == s.owner && info->resName == s.nameTables) {
            free(s.nameTables);
            s.nameTables = nullptr;
            s.owner = nullptr;
            forgetNameTables(info);
        }
        return 1;
    }
    if (!xdr_int(xdrs, &info->nRes) || !xdr_int(xdrs, &info->nTypes) ||
        !xdr_int(xdrs, &info->nModels)) {
        return 0;
    }
    if (info->nTypes < 0 || info->nTypes > NQ_MAX_TYPES || info->nModels < 0 ||
        info->nModels > NQ_MAX_MODELS) {
        return 0;
    }
    // Every name takes at least its length word, every cpu factor one word.
    int64_t words = static_cast<int64_t>(info->nRes) + info->nTypes + 2LL * info->nModels;
    if (info->nRes < 0 || !xdrCountFits_(xdrs, words, 4))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        free(s.nameTables);
        s.nameTables = nullptr;
        s.owner = nullptr;
        forgetNameTables(info);
        if (!allocNameTables(info))
            return 0;
    } else if (info->nRes > 0 && info->resName == nullptr) {
        return 0;
    }
    if (!names(xdrs, info->resName, info->nRes) || !names(xdrs, info->hostTypes, info->nTypes) ||
        !names(xdrs, info->hostModels, info->nModels)) {
        return 0;
    }
    for (int i = 0; i < info->nModels; i++) {
        if (!xdr_float(xdrs, &info->cpuFactors[i]))
            return 0;
    }
    return 1;
}

int xdr_resourceDef(XDR* xdrs, resourceDef* def) {
    return xdrCharArray_(xdrs, def->name, NQ_NAME_LEN) &&
           xdrCharArray_(xdrs, def->description, NQ_DESC_LEN) && xdr_int(xdrs, &def->valueType) &&
           xdr_int(xdrs, &def->orderType) && xdr_int(xdrs, &def->flags) &&
           xdr_int(xdrs, &def->interval);
}

namespace {

int sharedInfoBody(XDR* xdrs, sharedInfo* info, ZEBHeader* hdr) {
    if (!xdr_int(xdrs, &info->nRes))
        return 0;
    // A wrapped definition takes at least 28 bytes: its length word, two
    // string lengths and four ints.
    if (!xdrCountFits_(xdrs, info->nRes, 28))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        info->resTable = nullptr;
        if (info->nRes > 0) {
            info->resTable = static_cast<resourceDef*>(
                calloc(static_cast<size_t>(info->nRes), sizeof(resourceDef)));
            if (info->resTable == nullptr)
                return 0;
        }
    } else if (info->nRes > 0 && info->resTable == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->nRes; i++) {
        if (!xdr_arrayElement(xdrs, &info->resTable[i], hdr, xdrCoder_<&resourceDefElement>,
                              nullptr)) {
            return 0;
        }
    }
    if (!xdr_int(xdrs, &info->nTypes) || info->nTypes < 0 || info->nTypes > NQ_MAX_TYPES)
        return 0;
    for (int i = 0; i < info->nTypes; i++) {
        if (!xdrCharArray_(xdrs, info->hostTypes[i], NQ_NAME_LEN))
            return 0;
    }
    if (!xdr_int(xdrs, &info->nModels) || info->nModels < 0 || info->nModels > NQ_MAX_MODELS) {
        return 0;
    }
    for (int i = 0; i < info->nModels; i++) {
        if (!xdrCharArray_(xdrs, info->hostModels[i], NQ_NAME_LEN))
            return 0;
    }
    if (!xdr_int(xdrs, &info->numUsrIndx) || !xdr_int(xdrs, &info->numIndx))
        return 0;
    for (int i = 0; i < info->nModels; i++) {
        if (!xdr_float(xdrs, &info->cpuFactor[i]))
            return 0;
    }
    if (xdrs->x_op == XDR_DECODE && xdrPeerVersion_(hdr) < 8) {
        for (int i = 0; i < info->nModels; i++) {
            info->hostArchs[i][0] = '\0';
            info->modelRefs[i] = 1;
        }
        return 1;
    }
    for (int i = 0; i < info->nModels; i++) {
        if (!xdrCharArray_(xdrs, info->hostArchs[i], NQ_ARCH_LEN))
            return 0;
    }
    for (int i = 0; i < info->nModels; i++) {
        if (!xdr_int(xdrs, &info->modelRefs[i]))
            return 0;
    }
    return 1;
}

}  // namespace

int xdr_sharedInfo(XDR* xdrs, sharedInfo* info, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        free(info->resTable);
        info->resTable = nullptr;
        return 1;
    }
    if (sharedInfoBody(xdrs, info, hdr))
        return 1;
    if (xdrs->x_op == XDR_DECODE) {
        free(info->resTable);
        info->resTable = nullptr;
        info->nRes = 0;
    }
    return 0;
}

void resetSharedRecordsForTest_() {
    free(state().nameTables);
    state().nameTables = nullptr;
    state().owner = nullptr;
}
