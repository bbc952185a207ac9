// The compute-unit section: one cuReq entry per requirement.  An explicitly
// empty "cu[]" still asks for compute units, with the default settings, so
// the whole requirement text is searched to tell it from an absent section.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/place/resreq.h"
#include "util/strutil.h"

namespace {

enum {
    KW_TYPE = 7,
    KW_PREF = 8,
    KW_MAXCUS = 9,
    KW_BALANCE = 10,
    KW_EXCL = 11,
    KW_USABLECUSLOTS = 12,
    KW_MAXAVAIL = 13,
    KW_MINAVAIL = 14,
    KW_CONFIG = 15,
    KW_MIN_TASK = 16,
    KW_BLOCK = 17,
};

enum : unsigned { CU_BALANCE = 0x1, CU_EXCL = 0x2, CU_NO_TYPE = 0x4 };

const char kCuLabel[] = "Error in cu section";

// "cu", blanks, "[" and a "]" after it somewhere in the whole text.
bool emptyCuWritten(const char* whole) {
    if (whole == nullptr)
        return false;
    for (const char* at = strstr(whole, "cu"); at != nullptr; at = strstr(at + 1, "cu")) {
        const char* p = at + 2;
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        if (*p != '[')
            continue;
        p++;
        while (isspace(static_cast<unsigned char>(*p)))
            p++;
        if (strchr(p, ']') != nullptr)
            return true;
    }
    return false;
}

void dropCu(resVal* rv) {
    if (rv->cu != nullptr)
        for (int i = 0; i < rv->numCu; i++)
            free(rv->cu[i].typeStr);
    free(rv->cu);
    rv->cu = nullptr;
    rv->numCu = 0;
}

int cuError(int rc, const char* format, const char* a = "", const char* b = "") {
    char msg[1200];
    snprintf(msg, sizeof msg, format, a, b);
    setResReqError("%s: %s", kCuLabel, msg);
    return rc;
}

}  // namespace

int parseCuTerm(char* term, resVal* rv, int entry) {
    cuReq* cu = &rv->cu[entry];
    if (trimBlanks(&term) < 0 || *term == '\0')
        return cuError(RR_SYNTAX, "Error near \",\" ");
    int used[18] = {};
    char* cursor = term;
    for (;;) {
        char* rest = cursor;
        char* token = getNextKeyToken_(&cursor);
        if (token == nullptr) {
            // Nothing left, or a word too long for the reader.
            while (*rest == ' ' || *rest == ':')
                rest++;
            if (*rest == '\0')
                break;
            return cuError(RR_SYNTAX, "Error near \"%s\", keyword not valid", rest);
        }
        const std::string word = trimmedText_(token);
        if (word.empty())
            return cuError(RR_SYNTAX, "Error near \"%s\" : incorrect operator or operand", rest);
        const int kw = keywordValue(word.c_str());
        if (kw < KW_TYPE || kw > KW_BLOCK)
            return cuError(RR_SYNTAX, "Error near \"%s\", keyword not valid", word.c_str());
        switch (kw) {
            case KW_TYPE:
            case KW_PREF:
            case KW_MAXCUS:
            case KW_USABLECUSLOTS:
            case KW_MIN_TASK: {
                char* p = cursor;
                while (*p == ' ')
                    p++;
                std::string value;
                if (*p == '=') {
                    cursor = p;
                    char* v = getNextKeyToken_(&cursor);
                    value = trimmedText_(v != nullptr ? v : "");
                }
                if (value.empty())
                    return cuError(RR_SYNTAX, "Error near \"%s\" : missing value", word.c_str());
                if (kw == KW_TYPE) {
                    free(cu->typeStr);
                    cu->typeStr = strdup(value.c_str());
                    if (cu->typeStr == nullptr) {
                        setResReqError("Memory allocation fail");
                        return RR_NO_MEM;
                    }
                } else if (kw == KW_PREF) {
                    if (value == "maxavail")
                        cu->pref = 1;
                    else if (value == "minavail")
                        cu->pref = 2;
                    else if (value == "config")
                        cu->pref = 0;
                    else
                        return cuError(RR_BAD_VALUE, "Error near \"%s\" : incorrect value",
                                       value.c_str());
                } else {
                    const int n = isIntString_(value.c_str()) ? atoi(value.c_str()) : 0;
                    if (n < 1)
                        return cuError(RR_BAD_VALUE,
                                       "Error near \"%s\" : incorrect value for \"%s\"",
                                       value.c_str(), word.c_str());
                    if (kw == KW_MAXCUS)
                        cu->maxcus = n;
                    else
                        cu->min_task_per_cu = n;
                }
                break;
            }
            case KW_BALANCE:
                cu->options |= CU_BALANCE;
                break;
            case KW_EXCL:
                cu->options |= CU_EXCL;
                break;
            default:  // maxavail, minavail, config and block are values, not keywords
                return cuError(RR_BAD_NAME, "Error near \"%s\", keyword not valid", word.c_str());
        }
        used[kw == KW_USABLECUSLOTS ? KW_MIN_TASK : kw]++;
    }
    if (used[KW_PREF] == 0)
        cu->pref = 0;
    if (used[KW_TYPE] == 0)
        cu->options |= CU_NO_TYPE;
    for (int n : used)
        if (n > 1) {
            setResReqError("%s: %s", kCuLabel, "Duplicate keyword");
            return RR_SYNTAX;
        }
    return 0;
}

int parseCu(const char* whole, char* text, resVal* rv) {
    dropCu(rv);
    const bool blank = text == nullptr || trimmedText_(text).empty();
    if (blank && (text == nullptr || *text == '\0') && !emptyCuWritten(whole))
        return 0;
    rv->cu = static_cast<cuReq*>(calloc(1, sizeof(cuReq)));
    if (rv->cu == nullptr) {
        setResReqError("Memory allocation fail");
        return RR_NO_MEM;
    }
    rv->numCu = 1;
    if (blank) {
        rv->cu[0].type = 1;
        rv->cu[0].options = CU_NO_TYPE;
        rv->flags |= RV_CU;
        return 0;
    }
    if (strchr(text, ',') != nullptr) {
        dropCu(rv);
        return RR_SYNTAX;
    }
    std::string copy = text;
    const int rc = parseCuTerm(&copy[0], rv, 0);
    if (rc < 0) {
        dropCu(rv);
        return rc == RR_NO_MEM ? RR_NO_MEM : RR_SYNTAX;
    }
    rv->flags |= RV_CU;
    return 0;
}

int copyCuEntries(int* countOut, cuReq** arrayOut, int count, const cuReq* source) {
    *countOut = 0;
    *arrayOut = nullptr;
    if (count < 1 || source == nullptr)
        return 0;
    cuReq* copy = static_cast<cuReq*>(calloc(static_cast<size_t>(count), sizeof(cuReq)));
    if (copy == nullptr)
        return -1;
    for (int i = 0; i < count; i++) {
        copy[i] = source[i];
        copy[i].typeStr = nullptr;
        if (source[i].typeStr != nullptr &&
            (copy[i].typeStr = strdup(source[i].typeStr)) == nullptr) {
            for (int j = 0; j < i; j++)
                free(copy[j].typeStr);
            free(copy);
            return -1;
        }
    }
    *countOut = count;
    *arrayOut = copy;
    return 0;
}
