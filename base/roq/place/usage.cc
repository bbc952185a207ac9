// The rusage section: amounts of resources a job will consume, for how long
// (duration), how the amount fades (decay) and a threshold, as one term or a
// comma-separated list of terms, and in block mode lists of values in
// parentheses that make a multi-phase usage of mem.
//
// The run-queue mask usageLowMask keeps the bits of every term of a
// comma-separated section (like usageBits and usageValue), so the load
// adjustment sees every run-queue index the section names.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/restable.h"
#include "base/roq/place/resreq.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {

enum { MAX_TERMS = 255 };

struct UsageState {
    int checkMode = 0;
    int checkError = 0;
};
UsageState& us() {
    static UsageState s;
    return s;
}

bool blankText(const char* s) {
    for (; s != nullptr && *s; s++)
        if (!isspace(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

std::string trimmed(const char* s) {
    return trimmedText_(s != nullptr ? s : "");
}

// Seconds of one duration text (digits, an optional unit letter right
// after them); false for a malformed text or one that overflows an int.
bool durationSeconds(std::string text, bool digitsOnly, int* out) {
    size_t i = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])))
        i++;
    double mult = 60;
    if (i < text.size() && (text[i] == 'h' || text[i] == 'm' || text[i] == 's')) {
        mult = text[i] == 'h' ? 3600 : text[i] == 's' ? 1 : 60;
        text.erase(i, 1);
    }
    if (digitsOnly) {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
    } else if (!isFloatString_(text.c_str())) {
        return false;
    }
    double v = atof(text.c_str()) * mult;
    if (!(v < 2147483648.0) || v <= -2147483649.0)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// The next "=" value of a term starts a list.
bool listAhead(const char* cursor) {
    const char* p = cursor;
    if (*p == '=')
        p++;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    return *p == '(';
}

// What one term has seen, for the list rules.
struct TermSeen {
    bool resSingle = false;
    bool resList = false;
    bool durDecayList = false;
    bool durDecaySingle = false;
    bool resource = false;
    std::vector<int> durations;  // the duration list read so far
    std::vector<float> decays;
};

int badValue(float v) {
    setResReqError("Error in rusage section near \"%6.2f\" : incorrect value",
                   static_cast<double>(v));
    return RR_BAD_VALUE;
}

bool strictParam() {
    const char* v = nqParams[NQP_NQX_STRICT_RESREQ].value;
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y') && v[1] == '\0';
}

void setUsageBit(resVal* rv, int idx) {
    if (idx < 32)
        rv->usageLowMask |= 1u << idx;
    rv->usageBits[idx / 32] |= 1u << (idx % 32);
}

// The next key token as one value, or as "(v v ...)" with blanks between:
// the values in order into a new array.  The count, or -1.
template <typename T, typename Conv>
int parseValueList(char** cursor, int* count, T** values, Conv one) {
    const std::string t = trimmed(getNextKeyToken_(cursor));
    if (t.empty())
        return -1;
    std::vector<T> out;
    if (t[0] != '(') {
        T v{};
        if (!one(t.c_str(), false, &v))
            return -1;
        out.push_back(v);
    } else {
        if (t.back() != ')')
            return -1;
        std::string inner = t.substr(1, t.size() - 2);
        char* save = nullptr;
        for (char* e = strtok_r(&inner[0], " \t", &save); e != nullptr;
             e = strtok_r(nullptr, " \t", &save)) {
            T v{};
            if (!one(e, true, &v))
                return -1;
            out.push_back(v);
        }
        if (out.empty())
            return -1;
    }
    *values = static_cast<T*>(malloc(out.size() * sizeof(T)));
    if (*values == nullptr)
        return -1;
    memcpy(*values, out.data(), out.size() * sizeof(T));
    *count = static_cast<int>(out.size());
    return *count;
}

// One term as it is read: the text left, where its values go, and what the
// term has seen so far.
struct TermReader {
    char* cursor;
    resVal* rv;
    const sharedInfo* info;
    int perTerm;
    int term;
    bool block;  // the usage has phases: mem, duration and decay may be lists
    TermSeen seen;
};

// The floats of the next "=" value, one or a list; false when malformed.
bool readFloats(char** cursor, std::vector<float>* out) {
    int count = 0;
    float* values = nullptr;
    if (parseFloatList(cursor, &count, &values) < 0)
        return false;
    out->assign(values, values + count);
    free(values);
    return true;
}

// The first value outside [0, NQ_INFINIT_LOAD), as a badValue; 0 if none.
int checkAmounts(const std::vector<float>& v) {
    for (float f : v)
        if (!(f >= 0 && f < NQ_INFINIT_LOAD))
            return badValue(f);
    return 0;
}

bool isTermSetting(const std::string& word) {
    return word == "duration" || word == "decay" || word == "threshold";
}

// A duration or decay list read after the mem list that made the phases:
// its entries go into the phases as far as both lists reach (a list read
// before the mem list is taken by setMemPhases).
template <typename T>
void copyIntoPhases(TermReader& t, const std::vector<T>& v, T* usagePhase::*field) {
    if (!t.block || t.rv->phases == nullptr)
        return;
    usagePhase& ph = t.rv->phases[0];
    T* to = ph.*field;
    if (ph.count <= 0 || to == nullptr)
        return;
    for (size_t k = 0; k < v.size() && k < static_cast<size_t>(ph.count); k++)
        to[k] = v[k];
}

// "duration=", "decay=" or "threshold=": the term's (and the section's)
// value, or in block mode a list of them for the phases.
int readTermSetting(TermReader& t, const std::string& word) {
    const bool list = listAhead(t.cursor);
    if (word == "threshold" && list)
        return RR_BAD_TERM;
    if (list && (!t.block || t.seen.resSingle))
        return RR_BAD_TERM;
    if (!list && t.seen.resList)
        return RR_BAD_TERM;
    resVal* rv = t.rv;
    if (word == "duration") {
        int count = 0;
        int* values = nullptr;
        if (parseDurationList(&t.cursor, &count, &values) < 0)
            return RR_BAD_VALUE;
        std::vector<int> v(values, values + count);
        free(values);
        for (int d : v)
            if (d < 0)
                return badValue(static_cast<float>(d));
        rv->duration = v[0];
        if (t.perTerm)
            rv->termDuration[t.term] = v[0];
        if (list)
            copyIntoPhases(t, v, &usagePhase::durations);
        t.seen.durations = v;
    } else {
        std::vector<float> v;
        if (!readFloats(&t.cursor, &v))
            return RR_BAD_VALUE;
        for (float f : v)
            if (f < 0)
                return badValue(f);
        if (word == "decay") {
            rv->decay = v[0];
            if (t.perTerm)
                rv->termDecay[t.term] = v[0];
            if (list)
                copyIntoPhases(t, v, &usagePhase::decays);
            t.seen.decays = v;
        } else {
            rv->threshold = v[0];
            if (t.perTerm)
                rv->termThreshold[t.term] = v[0];
        }
    }
    if (word != "threshold")
        (list ? t.seen.durDecayList : t.seen.durDecaySingle) = true;
    return 0;
}

// The index of a resource an rusage section may name, in *idx; else the
// error (a keyword, an unknown name, "slots", or a non-consumable resource
// where the strict syntax refuses it).
int usageResource(const std::string& word, const sharedInfo* info, int* idx) {
    if (keywordValue(word.c_str()) > 0) {
        setResReqError("Error in rusage section near \"%s\" : incorrect resource name",
                       word.c_str());
        return RR_BAD_NAME;
    }
    *idx = resNameToIndex(word.c_str());
    if (*idx < 0 || *idx >= info->nRes)
        return RR_BAD_NAME;
    if (word == "slots") {
        setResReqError(
            "Built-in resource \"slots\" is not supported in an rusage[] section. Specify "
            "the built-in resource \"slots\" in the select[] or order[] section of the "
            "resource requirement");
        nqerrno = 132;
        return RR_BAD_NAME;
    }
    nqerrno = 0;
    const resourceDef& def = info->resTable[*idx];
    const bool nonConsumable = (def.flags & RESF_NON_CONSUMABLE) != 0;
    if (strictParam() && us().checkMode != 1 && nonConsumable) {
        if (us().checkMode == 2) {
            setResReqError("Error in rusage section: \"%s\" is a non-consumable resource",
                           word.c_str());
            nqerrno = 124;
        }
        return RR_NON_CONSUMABLE;
    }
    return 0;
}

// A list of mem values in block mode: the phases, each with the duration
// and decay the term gave for it so far.
int setMemPhases(TermReader& t, const std::vector<float>& v) {
    usagePhase& ph = t.rv->phases[0];
    free(ph.values);
    free(ph.durations);
    free(ph.decays);
    ph.resIndex = 10;
    ph.count = static_cast<int>(v.size());
    ph.values = static_cast<float*>(calloc(v.size(), sizeof(float)));
    ph.durations = static_cast<int*>(calloc(v.size(), sizeof(int)));
    ph.decays = static_cast<float*>(calloc(v.size(), sizeof(float)));
    if (ph.values == nullptr || ph.durations == nullptr || ph.decays == nullptr)
        return RR_NO_MEM;
    const TermSeen& seen = t.seen;
    for (size_t k = 0; k < v.size(); k++) {
        ph.values[k] = v[k];
        ph.durations[k] = k < seen.durations.size() ? seen.durations[k] : NQ_INFINIT_INT;
        ph.decays[k] = k < seen.decays.size() ? seen.decays[k] : NQ_INFINIT_LOAD;
    }
    return 0;
}

// "name=value" of a consumable resource: its usage bit and amount, or in
// block mode a list of mem amounts for the phases.
int readUsageAmount(TermReader& t, int idx, bool eq) {
    resVal* rv = t.rv;
    setUsageBit(rv, idx);
    if (!eq)
        return RR_BAD_VALUE;
    const bool list = listAhead(t.cursor);
    if (list && (!t.block || t.seen.resSingle))
        return RR_BAD_TERM;
    if (!list && (t.seen.resList || t.seen.durDecayList))
        return RR_BAD_TERM;
    if (list && t.seen.durDecaySingle)
        return RR_BAD_TERM;
    std::vector<float> v;
    if (!readFloats(&t.cursor, &v))
        return RR_BAD_VALUE;
    if (const int rc = checkAmounts(v); rc != 0)
        return rc;
    rv->usageValue[idx] = v[0];
    if (t.perTerm)
        rv->termOf[idx] = static_cast<uint8_t>(t.term);
    if (list) {
        t.seen.resList = true;
        if (idx != 10)
            return RR_BAD_NAME;
        return setMemPhases(t, v);
    }
    t.seen.resSingle = true;
    if (t.block && idx == 10)
        rv->phases[0].count = 0;
    return 0;
}

// A resource named in the term: a consumable one's amount is kept; a
// measured non-consumable one is passed over (and noted for the check
// mode), and a static one's value only checked.
int readResourceItem(TermReader& t, const std::string& word, bool eq) {
    int idx = -1;
    if (const int rc = usageResource(word, t.info, &idx); rc != 0)
        return rc;
    t.seen.resource = true;
    const resourceDef& def = t.info->resTable[idx];
    const bool nonConsumable = (def.flags & RESF_NON_CONSUMABLE) != 0;
    const bool measured = (def.flags & RESF_DYNAMIC) || def.valueType == RES_NUMERIC;
    if (measured && !nonConsumable)
        return readUsageAmount(t, idx, eq);
    if (measured) {
        if (us().checkMode == 1)
            us().checkError = 124;
        if (eq)
            getNextKeyToken_(&t.cursor);
        return 0;
    }
    if (!eq)
        return 0;
    std::vector<float> v;
    if (!readFloats(&t.cursor, &v))
        return RR_BAD_VALUE;
    return checkAmounts(v);
}

// In block mode, the phases a list of mem values made: as many durations
// as phases (or one fewer), and amounts that never grow.
int checkPhases(const TermReader& t) {
    if (!t.block || t.rv->phases[0].count <= 0)
        return 0;
    const usagePhase& ph = t.rv->phases[0];
    const size_t d = static_cast<size_t>(ph.count);
    const std::vector<int>& durations = t.seen.durations;
    if (!durations.empty() && durations.size() != d && durations.size() + 1 != d)
        return RR_BAD_TERM;
    for (int k = 1; k < ph.count; k++)
        if (ph.values[k] > ph.values[k - 1])
            return RR_BAD_VALUE;
    return 0;
}

}  // namespace

int parseUsage(char* text, resVal* rv, const sharedInfo* info, int options) {
    if (blankText(text))
        return 0;
    if (rv->flags & RV_PHASES) {
        rv->phases = static_cast<usagePhase*>(calloc(1, sizeof(usagePhase)));
        if (rv->phases == nullptr)
            return RR_NO_MEM;
        rv->numPhases = 1;
        rv->phases[0].resIndex = -1;
    }
    rv->usageLowMask = 0;
    if (strchr(text, ',') != nullptr || strstr(text, ":duration") != nullptr ||
        strstr(text, ":threshold") != nullptr) {
        std::vector<char*> terms;
        char* save = nullptr;
        for (char* t = strtok_r(text, ",", &save); t != nullptr; t = strtok_r(nullptr, ",", &save))
            terms.push_back(t);
        if (terms.size() > MAX_TERMS)
            return RR_SYNTAX;
        const size_t n = terms.size();
        rv->termDuration = static_cast<int*>(calloc(n + 1, sizeof(int)));
        rv->termDecay = static_cast<float*>(calloc(n + 1, sizeof(float)));
        rv->termThreshold = static_cast<float*>(calloc(n + 1, sizeof(float)));
        rv->termOf = static_cast<uint8_t*>(calloc(static_cast<size_t>(info->nRes) + 1, 1));
        if (rv->termDuration == nullptr || rv->termDecay == nullptr ||
            rv->termThreshold == nullptr || rv->termOf == nullptr)
            return RR_NO_MEM;
        rv->numTerms = static_cast<int>(n);
        for (size_t j = 0; j < n; j++) {
            rv->termDuration[j] = NQ_INFINIT_INT;
            rv->termDecay[j] = rv->termThreshold[j] = NQ_INFINIT_LOAD;
            std::string whole = terms[j];
            int rc = parseUsageTerm(terms[j], rv, info, 1, static_cast<int>(j));
            if (rc == RR_BAD_NAME && (options & PR_SKIP_UNKNOWN_USAGE)) {
                if (logClass & LC_RESREQ)
                    nq_logmsg(LOG_DEBUG,
                              "%s: unknown resource <%s> is in ruasge <%s>, ignoring it ...",
                              "parseUsage()", whole.c_str(), text);
                continue;
            }
            if (rc != 0)
                return rc;
        }
    } else {
        int rc = parseUsageTerm(text, rv, info, 0, 0);
        if (rc != 0)
            return rc;
    }
    if ((rv->flags & RV_PHASES) && rv->numPhases > 0 && rv->phases[0].count == 0) {
        free(rv->phases[0].values);
        free(rv->phases[0].durations);
        free(rv->phases[0].decays);
        free(rv->phases);
        rv->phases = nullptr;
        rv->numPhases = 0;
        rv->flags &= ~static_cast<uint32_t>(RV_PHASES);
    }
    rv->flags |= RV_USAGE;
    return 0;
}

int parseUsageTerm(char* text, resVal* rv, const sharedInfo* info, int perTerm, int term) {
    if (blankText(text))
        return 0;
    std::string copy = text;
    while (!copy.empty() && copy.back() == ' ')
        copy.pop_back();
    TermReader t{&copy[0],  rv, info, perTerm, term, (rv->flags & RV_PHASES) && rv->numPhases > 0,
                 TermSeen()};
    bool anyItem = false;
    while (*t.cursor) {
        char* tok = getNextKeyToken_(&t.cursor);
        if (tok == nullptr) {
            const char* c = t.cursor;
            if (*c == '\0' || ((*c == ':' || *c == '=') && c[1] == '\0'))
                break;
            return RR_BAD_NAME;
        }
        anyItem = true;
        std::string word = tok;
        if (!word.empty() && word[0] == '-')
            word.erase(0, 1);
        const bool eq = *t.cursor == '=';
        const int rc =
            isTermSetting(word) && eq ? readTermSetting(t, word) : readResourceItem(t, word, eq);
        if (rc != 0)
            return rc;
    }
    if (!anyItem || !t.seen.resource)
        return RR_BAD_TERM;
    return checkPhases(t);
}

int parseDurationList(char** cursor, int* count, int** values) {
    return parseValueList<int>(cursor, count, values,
                               [](const char* text, bool inList, int* v) {
                                   return durationSeconds(text, inList, v);
                               }) < 0
               ? -1
               : 0;
}

int parseFloatList(char** cursor, int* count, float** values) {
    return parseValueList<float>(cursor, count, values, [](const char* text, bool, float* v) {
        if (!isFloatString_(text))
            return false;
        *v = static_cast<float>(atof(text));
        return true;
    });
}

int hasOpenParen(const char* text) {
    return text != nullptr && strchr(text, '(') != nullptr ? 1 : 0;
}

void setUsageCheckMode(int mode) {
    us().checkMode = mode;
}

int takeUsageCheckError() {
    int e = us().checkError;
    us().checkError = 0;
    return e;
}

void resetUsage(resVal* rv, int reset, int options) {
    if (reset) {
        for (int i = 0; i < rv->numRes; i++)
            rv->usageValue[i] = NQ_INFINIT_LOAD;
        rv->flags &= ~static_cast<uint32_t>(RV_USAGE);
        rv->usageLowMask = 0;
        rv->duration = NQ_INFINIT_INT;
        rv->decay = rv->threshold = NQ_INFINIT_LOAD;
        memset(rv->usageBits, 0, static_cast<size_t>(rv->numRes / 32 + 1) * 4);
        if (!(options & PR_NO_DEFLT_USE) && rv->numRes >= 3) {
            rv->usageValue[0] = rv->usageValue[1] = rv->usageValue[2] = 1.0f;
            rv->usageBits[0] |= 7;
            rv->usageLowMask = 7;
        }
    }
    rv->numTerms = 0;
    free(rv->termDuration);
    free(rv->termDecay);
    free(rv->termThreshold);
    free(rv->termOf);
    rv->termDuration = nullptr;
    rv->termDecay = nullptr;
    rv->termThreshold = nullptr;
    rv->termOf = nullptr;
}

int sameUsage(const resVal* a, const resVal* b) {
    const int wa = a->numRes / 32 + 1, wb = b->numRes / 32 + 1;
    for (int i = 0; i < (wa > wb ? wa : wb); i++) {
        uint32_t x = i < wa && a->usageBits != nullptr ? a->usageBits[i] : 0;
        uint32_t y = i < wb && b->usageBits != nullptr ? b->usageBits[i] : 0;
        if (x != y)
            return 0;
    }
    for (int i = 0; i < (a->numRes > b->numRes ? a->numRes : b->numRes); i++) {
        float x = i < a->numRes && a->usageValue != nullptr ? a->usageValue[i] : NQ_INFINIT_LOAD;
        float y = i < b->numRes && b->usageValue != nullptr ? b->usageValue[i] : NQ_INFINIT_LOAD;
        if (x != y)
            return 0;
    }
    return 1;
}
