// The order, filter and same sections: lists of resource names separated by
// ":".  The order keys sort candidate hosts, the filter names the load
// indices a load request reports, and the same section the static resources
// that must be equal on every host of one job.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/restable.h"
#include "base/roq/place/resreq.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace {

bool blankText(const char* s) {
    for (; s != nullptr && *s; s++)
        if (!isspace(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// The tokens of a ":"-separated list; false when a token is longer than the
// token reader takes (the whole section is then refused).
bool tokens(const char* text, std::vector<std::string>* out) {
    std::string copy = text;
    char* cursor = &copy[0];
    while (*cursor) {
        char* tok = getNextKeyToken_(&cursor);
        if (tok == nullptr)
            return *cursor == '\0' || ((*cursor == ':' || *cursor == '=') && cursor[1] == '\0');
        out->push_back(tok);
    }
    return true;
}

}  // namespace

int parseOrder(char* text, resVal* rv, const sharedInfo* info) {
    if (blankText(text))
        return 0;
    const char* bang = strchr(text, '!');
    if (bang != nullptr && (bang != text || strchr(text + 1, '!') != nullptr)) {
        setResReqError(
            "Specify \"!\" at the start of the order[] section for resource requirement");
        nqerrno = 133;
        return RR_BANG_PLACE;
    }
    rv->orderBang = text[0] == '!' ? 1 : 0;
    std::vector<std::string> toks;
    if (!tokens(text, &toks)) {
        setResReqError("Error in order section");
        return RR_BAD_NAME;
    }
    rv->numOrder = 0;
    for (std::string tok : toks) {
        if (rv->numOrder >= NQ_MAX_ORDER)
            break;
        bool negative = false;
        if (!tok.empty() && tok[0] == '!')
            tok.erase(0, 1);
        if (!tok.empty() && tok[0] == '-') {
            negative = true;
            tok.erase(0, 1);
        }
        int idx = resNameToIndex(tok.c_str());
        if (idx < 0 || idx >= info->nRes || info->resTable[idx].orderType == RES_NA) {
            setResReqError("Error in order section");
            return RR_BAD_NAME;
        }
        rv->order[rv->numOrder++] = negative ? -(idx + 1) : idx + 1;
        if (rv->orderBang && !(info->resTable[idx].flags & RESF_NON_CONSUMABLE))
            rv->orderBangConsumable = 1;
    }
    rv->flags |= RV_ORDER;
    return 0;
}

int parseFilter(char* text, resVal* rv, const sharedInfo* info) {
    if (blankText(text))
        return 0;
    std::vector<std::string> toks;
    if (!tokens(text, &toks))
        return RR_BAD_FILTER;
    rv->numFilter = 0;
    for (const std::string& tok : toks) {
        int idx = resNameToIndex(tok.c_str());
        if (idx < 0 || idx >= info->nRes || !(info->resTable[idx].flags & RESF_DYNAMIC) ||
            (info->resTable[idx].flags & RESF_SHARED))
            return RR_BAD_FILTER;
        // The list has one slot per load index; naming more is refused rather
        // than written past.
        if (rv->numFilter >= info->numIndx)
            return RR_BAD_FILTER;
        rv->filter[rv->numFilter++] = idx;
    }
    rv->flags |= RV_FILTER;
    return 0;
}

int parseSame(char* text, resVal* rv, const sharedInfo* info) {
    if (blankText(text))
        return 0;
    std::vector<bool> named(static_cast<size_t>(info->nRes), false);
    rv->numSame = 0;
    std::vector<std::string> toks;
    if (!tokens(text, &toks))
        return RR_BAD_NAME;
    int count = 0;
    for (const std::string& tok : toks) {
        int idx = resNameToIndex(tok.c_str());
        if (idx < 0 || idx >= info->nRes || (info->resTable[idx].flags & RESF_DYNAMIC))
            return RR_BAD_NAME;
        if (!named[static_cast<size_t>(idx)]) {
            named[static_cast<size_t>(idx)] = true;
            count++;
        }
    }
    if (count > 0) {
        rv->same = static_cast<char**>(calloc(static_cast<size_t>(count), sizeof(char*)));
        if (rv->same == nullptr)
            return RR_NO_MEM;
        for (int i = 0; i < info->nRes; i++) {
            if (!named[static_cast<size_t>(i)])
                continue;
            if ((rv->same[rv->numSame] = strdup(info->resTable[i].name)) == nullptr) {
                for (int j = 0; j < rv->numSame; j++)
                    free(rv->same[j]);
                free(rv->same);
                rv->same = nullptr;
                rv->numSame = 0;
                return RR_NO_MEM;
            }
            rv->numSame++;
        }
        rv->flags |= RV_SAME;
    }
    return 0;
}
