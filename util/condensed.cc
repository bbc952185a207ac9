// Expansion of condensed host names.  The scanner checks an expression with
// at most one bracket group and counts its names; the expander writes the
// names of the first group; the parser splits expressions with several
// groups at their first "]" and recurses, so groups multiply out from the
// left.  Counts are kept in 64 bits so that multiplied groups can never
// wrap past the caller's maximum.
#include "util/condensed.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>

#include "util/errors.h"
#include "util/logger.h"

namespace {

enum { ERR = -1, ACC = -2, INDEX_MAX_DIGITS = 9 };

// Input-driven recursion stops here: each group is one level.
enum { CN_GROUPS_MAX = 64 };

// Next state by state and character class.  State 0 refuses "[": a
// condensed name needs at least one character before its group.
const int kNext[9][8] = {
    // ,    -    [    ]    digit other end  :
    {1, 1, ERR, ERR, 1, 1, ERR, 1},          // 0 start
    {1, 1, 2, ERR, 1, 1, ACC, 1},            // 1 name
    {ERR, ERR, ERR, ERR, 3, ERR, ERR, ERR},  // 2 after [
    {4, 5, ERR, 7, 3, ERR, ERR, 8},          // 3 start index
    {ERR, ERR, ERR, ERR, 3, ERR, ERR, ERR},  // 4 after ,
    {ERR, ERR, ERR, ERR, 6, ERR, ERR, ERR},  // 5 after -
    {4, ERR, ERR, 7, 6, ERR, ERR, ERR},      // 6 end index
    {7, 7, ERR, ERR, 7, 7, ACC, 7},          // 7 after ]
    {ERR, ERR, ERR, ERR, 6, ERR, ERR, ERR},  // 8 after :
};

// Result code and library error of a failure.
struct cnError {
    int code;
    int err;
};
const cnError kAfterBracket = {341, NQE_COND_INT_AFTER_BRACKET};
const cnError kAfterDash = {342, NQE_COND_END_AFTER_DASH};
const cnError kAroundComma = {343, NQE_COND_INT_AROUND_COMMA};
const cnError kBadSpec = {344, NQE_COND_BAD_SPEC};
const cnError kStartGtEnd = {345, NQE_COND_START_GT_END};
const cnError kTooWide = {346, NQE_COND_TOO_MANY_DIGITS};
const cnError kEndNarrower = {347, NQE_COND_END_FEWER_DIGITS};
const cnError kMoreZeros = {348, NQE_COND_END_MORE_ZEROES};
const cnError kNotInt = {349, NQE_COND_NOT_INT_OR_RANGE};
const cnError kTooMany = {375, NQE_TOO_MANY_ASKED_HOSTS};
const cnError kNoMem = {55, NQE_NO_MEMORY};

void setError(const cnError& e, int* code) {
    if (code != nullptr)
        *code = e.code;
    nqerrno = e.err;
}

// One index as written: its value, its leading zeros and its significant
// digits.  A "0" read while the value is still 0 is a leading zero.
struct cnIndex {
    int64_t value = 0;
    int zeros = 0;
    int digits = 0;
    int width() const { return zeros + digits; }
    void add(int d) {
        if (d == 0 && value == 0) {
            zeros++;
        } else {
            digits++;
            if (digits <= 18)
                value = value * 10 + d;
        }
    }
};

// The rules of one item; adds its names to *count.
bool checkItem(const cnIndex& start, bool hasEnd, const cnIndex& end, int64_t* count,
               cnError* error) {
    if (start.width() > INDEX_MAX_DIGITS || (hasEnd && end.width() > INDEX_MAX_DIGITS)) {
        *error = kTooWide;
        return false;
    }
    if (!hasEnd) {
        *count += 1;
        return true;
    }
    if (end.width() < start.width()) {
        *error = kEndNarrower;
        return false;
    }
    if (end.value < start.value) {
        *error = kStartGtEnd;
        return false;
    }
    *count += end.value - start.value + 1;
    if (end.zeros - (end.value == 0) > start.zeros - (start.value == 0)) {
        *error = kMoreZeros;
        return false;
    }
    return true;
}

const cnError& errorOfState(int state) {
    switch (state) {
        case 2:
            return kAfterBracket;
        case 4:
            return kAroundComma;
        case 5:
        case 8:
            return kAfterDash;
        case 3:
        case 6:
            return kNotInt;
        default:
            return kBadSpec;
    }
}

void freeList(char*** list, int* count) {
    if (*list != nullptr) {
        for (int i = 0; i < *count; i++)
            free((*list)[i]);
        free(*list);
    }
    *list = nullptr;
    *count = 0;
}

// Room for n more names (and a closing null) in the list.  The block grows
// geometrically: its usable size says how much room it already has, so a
// list built group by group is not copied once per group.
bool growList(char*** list, int count, int64_t n) {
    int64_t want = static_cast<int64_t>(count) + n + 1;
    if (want > INT32_MAX || static_cast<uint64_t>(want) > SIZE_MAX / sizeof(char*) / 2)
        return false;
    size_t have = *list != nullptr ? malloc_usable_size(*list) / sizeof(char*) : 0;
    if (static_cast<size_t>(want) <= have)
        return true;
    size_t grown = have * 2 > static_cast<size_t>(want) ? have * 2 : static_cast<size_t>(want);
    if (grown < 16)
        grown = 16;
    void* p = realloc(*list, grown * sizeof(char*));
    if (p == nullptr)
        return false;
    *list = static_cast<char**>(p);
    return true;
}

bool appendCopy(char*** list, int* count, const char* name) {
    if (!growList(list, *count, 1))
        return false;
    char* copy = strdup(name);
    if (copy == nullptr)
        return false;
    (*list)[(*count)++] = copy;
    (*list)[*count] = nullptr;
    return true;
}

// Reads one index of the expander at *p; false when there is none or it is
// wider than an index may be.
bool readIndex(const char*& p, const char* stop, cnIndex* idx) {
    const char* begin = p;
    while (p < stop && *p >= '0' && *p <= '9')
        idx->add(*p++ - '0');
    return p > begin && idx->width() <= INDEX_MAX_DIGITS;
}

// Expands the first group of expr into the list.  On failure the whole list
// is freed and the error set.
bool expandGroupInto(const char* expr, char*** list, int* count, int numbersOnly, cnError* error) {
    const char* open = strchr(expr, '[');
    const char* close = open ? strchr(open, ']') : nullptr;
    if (open == nullptr || close == nullptr) {
        if (appendCopy(list, count, expr))
            return true;
        freeList(list, count);
        *error = kNoMem;
        return false;
    }
    std::string prefix(expr, static_cast<size_t>(open - expr));
    const char* suffix = close + 1;
    const char* p = open + 1;
    while (p < close) {
        cnIndex start, end;
        if (!readIndex(p, close, &start)) {
            *error = kNotInt;
            freeList(list, count);
            return false;
        }
        bool hasEnd = p < close && (*p == '-' || *p == ':');
        if (hasEnd) {
            p++;
            if (!readIndex(p, close, &end) || end.value < start.value) {
                *error = kNotInt;
                freeList(list, count);
                return false;
            }
        } else {
            end = start;
        }
        if (p < close && *p != ',') {
            *error = kNotInt;
            freeList(list, count);
            return false;
        }
        if (p < close)
            p++;
        int endIsZero = end.value == 0 ? 1 : 0;
        int zeroCount = end.zeros - endIsZero;
        int width = start.zeros + start.digits + endIsZero - end.zeros;
        std::string zeroPrefix(static_cast<size_t>(zeroCount > 0 ? zeroCount : 0), '0');
        if (width < 0)
            width = 0;
        if (!growList(list, *count, end.value - start.value + 1)) {
            *error = kNoMem;
            freeList(list, count);
            return false;
        }
        for (int64_t n = start.value; n <= end.value; n++) {
            char num[32];
            snprintf(num, sizeof num, "%0*" PRId64, width, n);
            std::string name = numbersOnly ? zeroPrefix + num : prefix + zeroPrefix + num + suffix;
            char* copy = strdup(name.c_str());
            if (copy == nullptr) {
                *error = kNoMem;
                freeList(list, count);
                return false;
            }
            (*list)[(*count)++] = copy;
            (*list)[*count] = nullptr;
        }
    }
    return true;
}

// The number of names of an expression with several groups (the groups'
// counts multiplied, saturating), leaving the last group out in keep mode;
// -1 when a group does not count, so that the parser reports it precisely.
int64_t productOfGroups(const char* expr, int keep) {
    int64_t product = 1;
    const char* seg = expr;
    const char* close;
    while ((close = strchr(seg, ']')) != nullptr) {
        // Later groups follow the names of earlier ones: give them a prefix.
        std::string part = (seg == expr ? "" : "x") + std::string(seg, close + 1);
        int code = 0;
        int errSave = nqerrno;
        int64_t n = countCondensedNames(part.c_str(), &code);
        nqerrno = errSave;
        if (n < 0)
            return -1;
        seg = close + 1;
        if (keep && strchr(seg, ']') == nullptr)
            break;
        if (__builtin_mul_overflow(product, n, &product))
            product = INT64_MAX;
    }
    return product;
}

// The list state of each entry point.
struct cnListState {
    char** list = nullptr;
    int count = 0;
    // Continue the last list only when the caller hands its count back.
    void begin(int callerCount) {
        if (callerCount == 0 || callerCount != count || list == nullptr) {
            list = nullptr;
            count = 0;
        }
    }
};
cnListState namesState, keepState, groupState;

char** runParser(cnListState* st, const char* expr, int* count, int max, int* code, int keep) {
    int localCount = 0, localCode = 0;
    if (count == nullptr)
        count = &localCount;
    if (code == nullptr)
        code = &localCode;
    st->begin(*count);
    int64_t total = 0;
    const int before = st->count;
    char** r = condensed_parser(expr, count, max, code, &total, &st->list, &st->count, keep);
    if (r == nullptr) {
        *count = 0;
        st->list = nullptr;
        st->count = 0;
        return nullptr;
    }
    *code = 0;
    // The names this expression made, once (not after every group).
    if (logClass & (LC_EXEC | LC_TRACE))
        for (int i = before; i < st->count; i++)
            nq_logmsg(LOG_DEBUG, "%s:%d, host: %s.", "condensed_parser", 698, st->list[i]);
    return r;
}

}  // namespace

int condensedCharClass(int c) {
    switch (c) {
        case ',':
            return CN_COMMA;
        case '-':
            return CN_DASH;
        case '[':
            return CN_OPEN;
        case ']':
            return CN_CLOSE;
        case '\0':
            return CN_END;
        case ':':
            return CN_COLON;
        default:
            return (c >= '0' && c <= '9') ? CN_DIGIT : CN_OTHER;
    }
}

int64_t countCondensedNames(const char* expr, int* code) {
    if (expr == nullptr) {
        setError(kBadSpec, code);
        return -1;
    }
    int state = 0;
    int64_t count = 0;
    bool counted = false, hasEnd = false;
    cnIndex start, end;
    cnError error = {0, 0};
    for (const char* p = expr;; p++) {
        int cls = condensedCharClass(static_cast<unsigned char>(*p));
        int next = kNext[state][cls];
        if (next == ERR) {
            setError(cls == CN_END ? kBadSpec : errorOfState(state), code);
            return -1;
        }
        if (next == ACC)
            return counted ? count : 1;
        // An item ends at a comma or the closing bracket after an index.
        if ((state == 3 || state == 6) && (cls == CN_COMMA || cls == CN_CLOSE)) {
            if (!checkItem(start, hasEnd, end, &count, &error)) {
                setError(error, code);
                return -1;
            }
            counted = true;
        }
        if (cls == CN_DIGIT) {
            int d = *p - '0';
            if (state == 2 || state == 4) {
                start = cnIndex();
                end = cnIndex();
                hasEnd = false;
            }
            if (state == 5 || state == 8)
                hasEnd = true;
            if (next == 3)
                start.add(d);
            else if (next == 6)
                end.add(d);
        }
        state = next;
    }
}

char** expandBracketGroup(const char* expr, int* count, int numbersOnly) {
    int localCount = 0;
    if (count == nullptr)
        count = &localCount;
    groupState.begin(*count);
    cnError error = {0, 0};
    if (expr == nullptr ||
        !expandGroupInto(expr, &groupState.list, &groupState.count, numbersOnly, &error)) {
        if (expr == nullptr)
            error = kBadSpec;
        nqerrno = error.err;
        *count = 0;
        return nullptr;
    }
    *count = groupState.count;
    return groupState.list;
}

void expandBracketGroupInto(const char* expr, int* count, char*** list) {
    if (expr == nullptr || count == nullptr || list == nullptr)
        return;
    cnError error = {0, 0};
    if (!expandGroupInto(expr, list, count, 0, &error))
        nqerrno = error.err;
}

int expandCondensedInto(const char* expr, int* count, int max, int* code, char*** list) {
    if (count == nullptr || list == nullptr) {
        setError(kBadSpec, code);
        return -1;
    }
    int64_t n = countCondensedNames(expr, code);
    if (n < 0)
        return -1;
    if (static_cast<int64_t>(*count) + n > max || n > CONDENSED_EXPAND_MAX) {
        setError(kTooMany, code);
        return -1;
    }
    cnError error = {0, 0};
    if (!expandGroupInto(expr, list, count, 0, &error)) {
        setError(error, code);
        return -1;
    }
    return 0;
}

char** condensed_parser(const char* expr, int* count, int max, int* code, int64_t* total,
                        char*** list, int* listCount, int keep) {
    static const char fname[] = "condensed_parser";
    const bool trace = (logClass & (LC_EXEC | LC_TRACE)) != 0;
    if (trace)
        nq_logmsg(LOG_DEBUG, "%s:%d, condensed_str: %s.", fname, 573, expr ? expr : "NULL");
    auto fail = [&](const cnError* e) -> char** {
        if (e != nullptr)
            setError(*e, code);
        freeList(list, listCount);
        *count = 0;
        return nullptr;
    };
    if (expr == nullptr)
        return fail(&kBadSpec);

    int brackets = 0, groups = 0;
    for (const char* p = expr; *p; p++) {
        brackets += (*p == '[' || *p == ']');
        groups += *p == '[';
    }
    if (groups > CN_GROUPS_MAX) {
        nq_logmsg(LOG_ERR, "%s: %.64s... has %d bracket groups, more than %d", fname, expr, groups,
                  CN_GROUPS_MAX);
        return fail(&kBadSpec);
    }

    if (brackets > 2) {
        const char* close = strchr(expr, ']');
        if (close == nullptr)
            return fail(&kBadSpec);  // groups that never close
        std::string head(expr, static_cast<size_t>(close - expr + 1));
        const char* rest = close + 1;
        int64_t n = countCondensedNames(head.c_str(), code);
        if (n < 0)
            return fail(nullptr);
        // Refuse before expanding anything when the groups multiply out
        // past the maximum.
        int64_t all = productOfGroups(expr, keep);
        if (static_cast<int64_t>(*listCount) + (all > 0 ? all : n) > max)
            return fail(&kTooMany);
        // The head is expanded whatever follows it (a group that does not
        // count, or keep mode's last group): it must be small enough itself.
        if (all > CONDENSED_EXPAND_MAX || n > CONDENSED_EXPAND_MAX)
            return fail(&kTooMany);
        char** heads = nullptr;
        int headCount = 0;
        cnError error = {0, 0};
        if (!expandGroupInto(head.c_str(), &heads, &headCount, 0, &error))
            return fail(&error);
        for (int i = 0; i < headCount; i++) {
            std::string next = std::string(heads[i]) + rest;
            if (condensed_parser(next.c_str(), count, max, code, total, list, listCount, keep) ==
                nullptr) {
                freeList(&heads, &headCount);
                return nullptr;
            }
        }
        freeList(&heads, &headCount);
        *count = *listCount;
        return *list;
    }

    int64_t n = countCondensedNames(expr, code);
    if (n < 0)
        return fail(nullptr);
    int64_t adds = keep ? 1 : n;
    if (static_cast<int64_t>(*listCount) + adds > max || adds > CONDENSED_EXPAND_MAX)
        return fail(&kTooMany);
    *total += adds;
    cnError error = {0, 0};
    if (keep) {
        if (!appendCopy(list, listCount, expr))
            return fail(&kNoMem);
    } else if (!expandGroupInto(expr, list, listCount, 0, &error)) {
        return fail(&error);
    }
    *count = *listCount;
    return *list;
}

char** expandCondensedNames(const char* expr, int* count, int max, int* code) {
    return runParser(&namesState, expr, count, max, code, 0);
}

char** expandCondensedKeep(const char* expr, int* count, int max, int* code) {
    return runParser(&keepState, expr, count, max, code, 1);
}

char* appendText(char* str, const char* text) {
    if (text == nullptr)
        return str;
    size_t old = str ? strlen(str) : 0;
    size_t add = strlen(text);
    auto* grown = static_cast<char*>(realloc(str, old + add + 1));
    if (grown == nullptr) {
        nqerrno = NQE_NO_MEMORY;
        return str;
    }
    memcpy(grown + old, text, add + 1);
    return grown;
}
