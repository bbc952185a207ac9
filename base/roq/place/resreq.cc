// The requirement record and the parser entry.  The keyword tables live from
// one initParse to the next; the last-error text survives until the next
// failure that writes one (a failure that sets no text leaves the earlier
// one in place, which callers that print it rely on).
#include "base/roq/place/resreq.h"

#include "base/roq/place/affinity.h"
#include "base/roq/place/compositereq.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/roq/conf/resnames.h"
#include "msg/records_shared.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/slist.h"

namespace {

struct ParseState {
    std::unordered_map<std::string, int> keywords;
    std::unordered_map<std::string, int> affinityWords;
    char errText[RESREQ_ERR_SIZE] = {};
};

ParseState& st() {
    static ParseState s;
    return s;
}

const char* const kKeywords[] = {
    "duration", "hosts",    "clusters", "ptile",           "decay", "threshold",
    "type",     "pref",     "maxcus",   "balance",         "excl",  "usablecuslots",
    "maxavail", "minavail", "config",   "min_task_per_cu", "block"};
const char* const kAffinityWords[] = {
    "numa",        "socket",     "core",  "thread",  "mcm",     "cpu",     "same",
    "exclusive",   "intask",     "injob", "alljobs", "cpubind", "membind", "localonly",
    "localprefer", "distribute", "any",   "balance", "pack"};

bool traceOn() {
    return (logClass & (LC_SCHED | LC_TRACE)) != 0;
}

bool allBlank(const char* s) {
    for (; s != nullptr && *s; s++)
        if (!isspace(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// Step 7 of the entry: the usage alternatives joined by "||".
int parseUsageAlternatives(char* text, resVal* rv, const sharedInfo* info, int options) {
    if ((options & PR_COMPOUND) && strstr(text, "||") != nullptr) {
        setResReqError(
            "A compound resource requirement does not support \"||\" (or) in the rusage section");
        return RR_SYNTAX;
    }
    char* p = text;
    while (*p == '|')
        p++;
    resVal* target = rv;
    for (bool first = true;; first = false) {
        char* alt = p;
        while (*p && *p != '|')
            p++;
        char* end = p;
        char* next = nullptr;
        if (*p != '\0') {
            if (!(p[0] == '|' && p[1] == '|' && p[2] != '|')) {
                setResReqError("Error in rusage section");
                return RR_SYNTAX;
            }
            next = p + 2;
        }
        *end = '\0';
        if (!first) {
            target = static_cast<resVal*>(calloc(1, sizeof(resVal)));
            if (target == nullptr) {
                setResReqError("Memory allocation fail");
                return RR_NO_MEM;
            }
            initResVal(target);
            target->selectStr = static_cast<char*>(calloc(128, 1));
            target->selectCap = target->selectStr != nullptr ? 128 : 0;
            if (target->selectStr == nullptr || target->siblingUsage == nullptr ||
                setDefaultResVal(target, info, options) < 0 ||
                slistAppend(rv->siblingUsage, target) < 0) {
                freeResVal(target);
                free(target);
                setResReqError("Memory allocation fail");
                return RR_NO_MEM;
            }
        }
        if ((options & PR_BLOCK) && hasOpenParen(alt))
            target->flags |= RV_PHASES;
        int rc = parseUsage(alt, target, info, options);
        if (rc == RR_NON_CONSUMABLE)
            return rc;
        if (rc != 0) {
            setResReqError("Error in rusage section");
            return rc;
        }
        if (next == nullptr)
            return 0;
        p = next;
    }
}

// The first "affinity" of the whole text followed by blanks and "[".
bool affinityWritten(const char* whole) {
    const char* at = strstr(whole, "affinity");
    if (at == nullptr)
        return false;
    at += strlen("affinity");
    while (isspace(static_cast<unsigned char>(*at)))
        at++;
    return *at == '[';
}

}  // namespace

void initParse(const sharedInfo* info) {
    if (traceOn())
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", "initParse");
    ParseState& s = st();
    setResNames(info);
    if (s.keywords.empty())
        for (size_t i = 0; i < sizeof kKeywords / sizeof kKeywords[0]; i++)
            s.keywords.emplace(kKeywords[i], static_cast<int>(i) + 1);
    if (s.affinityWords.empty())
        for (size_t i = 0; i < sizeof kAffinityWords / sizeof kAffinityWords[0]; i++)
            s.affinityWords.emplace(kAffinityWords[i], static_cast<int>(i) + 1);
    s.errText[0] = '\0';
}

int keywordValue(const char* word) {
    if (word == nullptr)
        return -1;
    auto it = st().keywords.find(word);
    return it == st().keywords.end() ? -1 : it->second;
}

int affinityWordValue(const char* word) {
    if (word == nullptr)
        return -1;
    auto it = st().affinityWords.find(word);
    return it == st().affinityWords.end() ? -1 : it->second;
}

void initResVal(resVal* rv) {
    rv->selectStr = nullptr;
    rv->usageValue = nullptr;
    rv->filter = nullptr;
    rv->usageBits = nullptr;
    rv->xorExprs = nullptr;
    rv->same = nullptr;
    rv->termDuration = nullptr;
    rv->termDecay = nullptr;
    rv->termThreshold = nullptr;
    rv->termOf = nullptr;
    rv->ptileItems = nullptr;
    rv->auxArray = nullptr;
    rv->cu = nullptr;
    rv->phases = nullptr;
    rv->affinity = nullptr;
    rv->selectCap = 0;
    rv->numSame = 0;
    rv->numTerms = 0;
    rv->numPtileItems = 0;
    rv->auxInt = 0;
    rv->auxCount = 0;
    rv->orderGiven = 0;
    rv->numCu = 0;
    rv->numPhases = 0;
    rv->auxInt2 = 0;
    rv->siblingUsage = slistCreate();
}

int setDefaultResVal(resVal* rv, const sharedInfo* info, int options) {
    const int numRes = info->nRes;
    const int numIndx = info->numIndx;
    rv->numRes = numRes;
    if (rv->selectStr == nullptr) {
        rv->selectStr = static_cast<char*>(calloc(552, 1));
        rv->selectCap = rv->selectStr != nullptr ? 552 : 0;
    }
    auto noMemory = [rv]() {
        freeResVal(rv);
        nqerrno = 23;
        nq_printerr("intlib:resreq");
        setResReqError("Memory allocation fail");
        return RR_NO_MEM;
    };
    if (rv->selectStr == nullptr)
        return noMemory();
    const bool local = (options & PR_DEFLT_TYPE) != 0;
    const char* deflt = (options & PR_STRICT) ? (local ? "type == local" : "type == any")
                                              : (local ? "expr [type \"eq\" \"local\"]"
                                                       : "expr [type \"eq\" \"any\"]");
    snprintf(rv->selectStr, static_cast<size_t>(rv->selectCap), "%s", deflt);
    rv->numOrder = 2;
    rv->order[0] = 1;
    rv->order[1] = 5;
    rv->orderBang = 0;
    rv->orderBangConsumable = 0;
    rv->usageValue = static_cast<float*>(malloc(sizeof(float) * static_cast<size_t>(numRes + 1)));
    rv->filter = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(numIndx + 1)));
    if (rv->usageValue == nullptr || rv->filter == nullptr)
        return noMemory();
    for (int i = 0; i < numRes; i++)
        rv->usageValue[i] = NQ_INFINIT_LOAD;
    rv->usageLowMask = 0;
    if (!(options & PR_NO_DEFLT_USE) && numRes >= 3) {
        rv->usageLowMask = 7;
        rv->usageValue[0] = rv->usageValue[1] = rv->usageValue[2] = 1.0f;
    }
    rv->numFilter = numIndx;
    for (int i = 0; i < numIndx; i++)
        rv->filter[i] = i;
    rv->usageBits = static_cast<uint32_t*>(calloc(static_cast<size_t>(numRes / 32 + 1), 4));
    if (rv->usageBits == nullptr)
        return noMemory();
    if (!(options & PR_NO_DEFLT_USE))
        rv->usageBits[0] |= 7;
    rv->duration = NQ_INFINIT_INT;
    rv->numHosts = rv->maxNumHosts = rv->numClusters = rv->maxNumClusters = rv->pTile =
        NQ_INFINIT_INT;
    rv->decay = rv->threshold = NQ_INFINIT_LOAD;
    rv->numPtileItems = 0;
    rv->ptileItems = nullptr;
    rv->flags = 0;
    rv->numPhases = 0;
    rv->phases = nullptr;
    rv->affinity = nullptr;
    return 0;
}

int parseResReq(const char* text, resVal* rv, const sharedInfo* info, int options) {
    if (traceOn())
        nq_logmsg(LOG_DEBUG3, "%s: resReq=%s", "parseResReq()", text);
    rv->numRes = info->nRes;
    const size_t len = strlen(text);
    const size_t need = len * 3 + 1 > 552 ? len * 3 + 1 : 552;
    if (rv->selectStr == nullptr || static_cast<size_t>(rv->selectCap) < need) {
        free(rv->selectStr);
        rv->selectStr = static_cast<char*>(calloc(need, 1));
        if (rv->selectStr == nullptr) {
            rv->selectCap = 0;
            setResReqError("Memory allocation fail");
            return RR_NO_MEM;
        }
        rv->selectCap = static_cast<int>(need);
    }

    char* sect[NUM_SECTIONS] = {};
    int rc = (options & PR_STRICT) ? parseSection_new(text, sect) : splitResReqSections(text, sect);
    if (rc != 0)
        return rc;
    if ((rc = setDefaultResVal(rv, info, options)) < 0)
        return rc;

    if (options & PR_SELECT) {
        const int xorOk = (options & PR_XOR) != 0;
        if (options & PR_STRICT) {
            rc = parseSelect_New(sect[SECT_SELECT], rv, info, xorOk, options);
            if (rc != 0) {
                std::string was = getResReqError();
                setResReqError("%s: %s", "Error in select section", was.c_str());
                return rc;
            }
        } else if ((rc = parseSelect(sect[SECT_SELECT], rv, info, xorOk, options)) != 0) {
            return rc;
        }
    }
    if (options & PR_ORDER) {
        char* order = sect[SECT_ORDER];
        static char empty[1] = "";
        if (trimBlanks(&order) < 0)
            order = empty;
        rv->orderGiven = *order != '\0' ? 1 : 0;
        if ((rc = parseOrder(order, rv, info)) != 0)
            return rc;
    }
    if ((options & PR_RUSAGE) &&
        (rc = parseUsageAlternatives(sect[SECT_RUSAGE], rv, info, options)) != 0)
        return rc;
    if ((options & PR_FILTER) && (rc = parseFilter(sect[SECT_FILTER], rv, info)) != 0) {
        setResReqError("Error in filter section");
        return rc;
    }
    if ((options & PR_SPAN) && (rc = parseSpan(sect[SECT_SPAN], rv, info)) != 0) {
        setResReqError("Error in span section");
        return rc;
    }
    if (options & PR_SAME) {
        if (rv->flags & RV_XOR) {
            if (!allBlank(sect[SECT_SAME])) {
                setResReqError("Error in same section");
                return RR_SYNTAX;
            }
        } else if ((rc = parseSame(sect[SECT_SAME], rv, info)) != 0) {
            setResReqError("Error in same section");
            return rc;
        }
    }
    if ((options & PR_CU) && (rc = parseCu(text, sect[SECT_CU], rv)) != 0)
        return rc;
    if (options & PR_AFFINITY) {
        rc = parseAffinity(sect[SECT_AFFINITY], rv);
        if (rc == RR_NO_MEM) {
            setResReqError("Memory allocation fail");
            return RR_NO_MEM;
        }
        if (rc == RR_SYNTAX) {
            nqerrno = 136;
            return RR_SYNTAX;
        }
        if (rv->affinity == nullptr && affinityWritten(text)) {
            setResReqError(
                "Error in resource requirement parsing: affinity section cannot be empty");
            nqerrno = 136;
            return RR_SYNTAX;
        }
    }
    if ((rv->flags & RV_PTILE_BANG) && !(rv->flags & (RV_PTILE_TYPE | RV_PTILE_MODEL))) {
        int kind = 0;
        if (!(rv->flags & RV_SAME) || !checkBangSame(rv, &kind)) {
            setResReqError("Error in same section");
            return RR_SYNTAX;
        }
        rv->flags |= static_cast<uint32_t>(kind);
    } else if (rv->flags & (RV_PTILE_TYPE | RV_PTILE_MODEL)) {
        if (!(rv->flags & RV_SAME) || !checkPtileSame(rv)) {
            setResReqError("Error in same section");
            return RR_SYNTAX;
        }
    }
    return 0;
}

void freeResVal(resVal* rv) {
    if (rv == nullptr)
        return;
    free(rv->usageValue);
    rv->usageValue = nullptr;
    free(rv->filter);
    rv->filter = nullptr;
    free(rv->selectStr);
    rv->selectStr = nullptr;
    rv->selectCap = 0;
    free(rv->usageBits);
    rv->usageBits = nullptr;
    if (rv->xorExprs != nullptr) {
        for (char** x = rv->xorExprs; *x != nullptr; x++)
            free(*x);
        free(rv->xorExprs);
        rv->xorExprs = nullptr;
    }
    if (rv->same != nullptr) {
        for (int i = 0; i < rv->numSame; i++)
            free(rv->same[i]);
        free(rv->same);
        rv->same = nullptr;
    }
    rv->numSame = 0;
    freePtileItems(rv);
    free(rv->termDuration);
    free(rv->termDecay);
    free(rv->termThreshold);
    free(rv->termOf);
    free(rv->auxArray);
    rv->termDuration = nullptr;
    rv->termDecay = nullptr;
    rv->termThreshold = nullptr;
    rv->termOf = nullptr;
    rv->auxArray = nullptr;
    rv->numTerms = 0;
    rv->auxCount = 0;
    if (rv->siblingUsage != nullptr) {
        freeSiblingUsage(rv->siblingUsage);
        rv->siblingUsage = nullptr;
    }
    if (rv->cu != nullptr) {
        for (int i = 0; i < rv->numCu; i++)
            free(rv->cu[i].typeStr);
        free(rv->cu);
        rv->cu = nullptr;
    }
    rv->numCu = 0;
    if (rv->phases != nullptr) {
        for (int i = 0; i < rv->numPhases; i++) {
            free(rv->phases[i].values);
            free(rv->phases[i].durations);
            free(rv->phases[i].decays);
        }
        free(rv->phases);
        rv->phases = nullptr;
    }
    rv->numPhases = 0;
    if (rv->affinity != nullptr) {
        freeAffinityReq(rv->affinity);
        rv->affinity = nullptr;
    }
}

void freeSiblingUsage(sList* list) {
    if (list == nullptr)
        return;
    while (void* d = slistPop(list)) {
        resVal* r = static_cast<resVal*>(d);
        freeResVal(r);
        free(r);
    }
    slistDestroy(list);
}

void setResReqError(const char* format, ...) {
    ParseState& s = st();
    memset(s.errText, 0, sizeof s.errText);
    va_list ap;
    va_start(ap, format);
    vsnprintf(s.errText, sizeof s.errText, format, ap);
    va_end(ap);
}

const char* getResReqError() {
    return st().errText;
}

int trimBlanks(char** cursor) {
    char* p = *cursor;
    if (p == nullptr)
        return -1;
    char* q = p;
    while (*q && isspace(static_cast<unsigned char>(*q)))
        q++;
    if (*q == '\0')
        return -1;
    for (char* z = p; z < q; z++)
        *z = '\0';
    char* end = q + strlen(q);
    while (end > q && isspace(static_cast<unsigned char>(end[-1])))
        *--end = '\0';
    *cursor = q;
    return 0;
}

std::string trimmedText_(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && isspace(static_cast<unsigned char>(text[b])))
        b++;
    while (e > b && isspace(static_cast<unsigned char>(text[e - 1])))
        e--;
    return text.substr(b, e - b);
}

void freePtileItems(resVal* rv) {
    if (rv->ptileItems != nullptr) {
        for (int i = 0; i < rv->numPtileItems; i++)
            free(rv->ptileItems[i].name);
        free(rv->ptileItems);
    }
    rv->ptileItems = nullptr;
    rv->numPtileItems = 0;
}

bool selectOut::add(const std::string& s) {
    if (len + s.size() + 1 > cap())
        return false;
    memcpy(rv->selectStr + len, s.data(), s.size());
    len += s.size();
    rv->selectStr[len] = '\0';
    return true;
}

bool selectOut::endsWith(const char* s) const {
    const size_t n = strlen(s);
    return len >= n && memcmp(rv->selectStr + len - n, s, n) == 0;
}

void selectOut::cut(size_t n) {
    len -= n;
    rv->selectStr[len] = '\0';
}

void resetResReq_() {
    ParseState& s = st();
    resetResNames_();
    s.keywords.clear();
    s.affinityWords.clear();
    s.errText[0] = '\0';
    setUsageCheckMode(0);
    takeUsageCheckError();
    resetCompositeReq_();
    affinityFreeText();
}
