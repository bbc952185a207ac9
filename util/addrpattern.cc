// Address patterns: classification, validation and matching of the address
// sets named in configuration, and the host-list expansion that callers
// run before they look names up.  Bad patterns never fail a match: they
// simply match nothing; validation is where they are reported.
#include "util/addrpattern.h"

#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/condensed.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

enum { PATTERN_TEXT_MAX = 2047, FAMILY_V4 = 2, FAMILY_V6_WIRE = 23 };

const char kMapped[] = "::ffff:";
const size_t kMappedLen = sizeof kMapped - 1;

bool addrDebug() {
    return (logClass & LC_COMM) != 0;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string& s, char c) {
    return s.find(c) != std::string::npos;
}

bool isMapped(const std::string& s) {
    if (s.compare(0, kMappedLen, kMapped) != 0)
        return false;
    std::string rest = s.substr(kMappedLen);
    return contains(rest, '.') && rest.compare(0, kMappedLen, kMapped) != 0;
}

// A value of the kind: all digits of the kind, at most 0xffff (larger
// values give -1 too, as a bad value).
long fieldValue(const std::string& text, int kind) {
    if (text.empty() || text.size() > 8)
        return -1;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (kind == ADDR_FIELD_DEC ? !isdigit(u) : !isxdigit(u))
            return -1;
    }
    long v = strtol(text.c_str(), nullptr, kind == ADDR_FIELD_DEC ? 10 : 16);
    return v > 0xffff ? -1 : v;
}

long kindMax(int kind) {
    return kind == ADDR_FIELD_DEC ? 255 : 0xffff;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

std::vector<std::string> patternsOf(const char* list) {
    std::vector<std::string> out;
    std::string text(list, strnlen(list, PATTERN_TEXT_MAX));
    for (const std::string& p : split(text, ' '))
        if (!p.empty())
            out.push_back(p);
    return out;
}

enum patKind { PAT_NONE, PAT_V4, PAT_V6, PAT_SINGLE };

// Kind of a lower-cased text; a mapped prefix is dropped from it.
patKind classify(std::string* s) {
    if (isMapped(*s)) {
        s->erase(0, kMappedLen);
        return PAT_V4;
    }
    if (contains(*s, '.'))
        return PAT_V4;
    if (contains(*s, ':'))
        return PAT_V6;
    return PAT_SINGLE;
}

// 1 valid, 0 invalid (logged), -1 invalid without a message.
int checkPattern(const std::string& original) {
    static const char fname[] = "validateAddrRange";
    std::string p = lower(original);
    patKind kind = classify(&p);
    size_t maxFields = 1;
    std::vector<std::string> fields;
    int fieldKind = ADDR_FIELD_HEX;
    if (kind == PAT_V4) {
        maxFields = 4;
        fieldKind = ADDR_FIELD_DEC;
        fields = split(p, '.');
    } else if (kind == PAT_V6) {
        size_t dc = p.find("::");
        if (dc != std::string::npos && p.find("::", dc + 1) != std::string::npos)
            return -1;
        maxFields = (dc != std::string::npos && dc != 0) ? 7 : 8;
        fields = split(p, ':');
    } else {
        fields.push_back(p);
    }
    if (fields.size() > maxFields) {
        nq_logmsg(LOG_ERR, "%s: too many fields in address range <%s>", fname, original.c_str());
        return 0;
    }
    if (kind == PAT_V6 && p.find("::") != std::string::npos)
        fields = split(expandIPv6Text_(p.c_str()), ':');  // the gap's fields are 0
    for (const std::string& f : fields) {
        if (!isValidAddrField_(f.c_str(), fieldKind)) {
            nq_logmsg(LOG_ERR, "%s: invalid address range <%s>\n", fname, original.c_str());
            return 0;
        }
    }
    return 1;
}

bool matchFields(const std::vector<std::string>& pat, const std::vector<std::string>& addr,
                 int kind) {
    size_t n = pat.size() < addr.size() ? pat.size() : addr.size();
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!compareAddrValues(pat[i].c_str(), addr[i].c_str(), kind))
            return false;
    return true;
}

void freeNames(char** names, int n) {
    for (int i = 0; i < n; i++)
        free(names[i]);
    free(names);
}

}  // namespace

int isValidAddrField_(const char* field, int kind) {
    if (field == nullptr || (kind != ADDR_FIELD_DEC && kind != ADDR_FIELD_HEX))
        return 0;
    std::string f = field;
    if (f == "*")
        return 1;
    size_t dash = f.find('-');
    if (dash == std::string::npos) {
        long v = fieldValue(f, kind);
        return (v >= 0 && v <= kindMax(kind)) ? 1 : 0;
    }
    std::string a = f.substr(0, dash), b = f.substr(dash + 1);
    if (a == "*" && b == "*")
        return 0;
    long low = a == "*" ? 0 : fieldValue(a, kind);
    long high = b == "*" ? kindMax(kind) : fieldValue(b, kind);
    if (low < 0 || high < 0 || low > kindMax(kind) || high > kindMax(kind) || low > high)
        return 0;
    return 1;
}

int compareAddrValues(const char* patField, const char* addrField, int kind) {
    static const char fname[] = "compareAddrValues";
    if (patField == nullptr || addrField == nullptr ||
        (kind != ADDR_FIELD_DEC && kind != ADDR_FIELD_HEX))
        return 0;
    long value = fieldValue(addrField, kind);
    if (value < 0) {
        if (addrDebug())
            nq_logmsg(LOG_DEBUG3, "%s: Bad address value <%s>", fname, addrField);
        return 0;
    }
    std::string f = patField;
    long low, high;
    if (f == "*") {
        low = 0;
        high = kindMax(kind);
    } else {
        size_t dash = f.find('-');
        std::string a = dash == std::string::npos ? f : f.substr(0, dash);
        std::string b = dash == std::string::npos ? f : f.substr(dash + 1);
        high = b == "*" ? kindMax(kind) : fieldValue(b, kind);
        if (high < 0) {
            if (addrDebug())
                nq_logmsg(LOG_DEBUG3, "%s: Bad high range value <%s>", fname, patField);
            return 0;
        }
        low = a == "*" ? 0 : fieldValue(a, kind);
        if (low < 0) {
            if (addrDebug())
                nq_logmsg(LOG_DEBUG3, "%s: Bad low range value <%s>", fname, patField);
            return 0;
        }
    }
    if (addrDebug())
        nq_logmsg(LOG_DEBUG3, "%s: Low <%d> High <%d> Value <%d>", fname, static_cast<int>(low),
                  static_cast<int>(high), static_cast<int>(value));
    return (low <= value && value <= high) ? 1 : 0;
}

int isV4MappedText_(char* text) {
    if (text == nullptr)
        return 0;
    for (char* p = text; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return isMapped(text) ? 1 : 0;
}

int isV4Pattern_(char* text) {
    if (text == nullptr)
        return 0;
    if (isV4MappedText_(text))
        return 0;
    return strchr(text, '.') != nullptr ? 1 : 0;
}

int isIPv6Text_(const char* text) {
    return (text != nullptr && strchr(text, ':') != nullptr && strchr(text, '.') == nullptr) ? 1
                                                                                             : 0;
}

const char* expandIPv6Text_(const char* text) {
    static char buf[PATTERN_TEXT_MAX + 1];
    if (text == nullptr)
        return nullptr;
    std::string s(text, strnlen(text, PATTERN_TEXT_MAX));
    size_t dc = s.find("::");
    if (dc == std::string::npos) {
        memcpy(buf, s.c_str(), s.size() + 1);
        return buf;
    }
    std::string left = s.substr(0, dc), right = s.substr(dc + 2);
    std::vector<std::string> groups;
    if (!left.empty())
        groups = split(left, ':');
    std::vector<std::string> rightGroups;
    if (!right.empty())
        rightGroups = split(right, ':');
    long missing = 8 - static_cast<long>(groups.size() + rightGroups.size());
    for (long i = 0; i < missing; i++)
        groups.push_back("0");
    groups.insert(groups.end(), rightGroups.begin(), rightGroups.end());
    std::string out;
    for (size_t i = 0; i < groups.size(); i++)
        out += (i ? ":" : "") + groups[i];
    if (out.size() > PATTERN_TEXT_MAX)
        out.resize(PATTERN_TEXT_MAX);
    memcpy(buf, out.c_str(), out.size() + 1);
    return buf;
}

int validateAddrRange(const char* patterns) {
    if (patterns == nullptr)
        return 1;
    for (const std::string& p : patternsOf(patterns))
        if (checkPattern(p) != 1)
            return 0;
    return 1;
}

int matchAddrPatternList_(const char* patterns, const char* addr) {
    if (patterns == nullptr)
        return 1;
    if (addr == nullptr || *addr == '\0')
        return 0;
    std::string a = lower(std::string(addr, strnlen(addr, PATTERN_TEXT_MAX)));
    patKind addrKind = classify(&a);
    if (addrKind != PAT_V4 && addrKind != PAT_V6)
        return 0;
    if (addrKind == PAT_V6)
        a = expandIPv6Text_(a.c_str());
    const char sep = addrKind == PAT_V4 ? '.' : ':';
    const int kind = addrKind == PAT_V4 ? ADDR_FIELD_DEC : ADDR_FIELD_HEX;
    std::vector<std::string> addrFields = split(a, sep);

    for (const std::string& original : patternsOf(patterns)) {
        std::string p = lower(original);
        patKind pk = classify(&p);
        if (pk == PAT_SINGLE) {
            // A single field is compared with the address's first field.
            if (isValidAddrField_(p.c_str(), ADDR_FIELD_DEC)) {
                if (compareAddrValues(p.c_str(), addrFields[0].c_str(), kind))
                    return 1;
            } else if (addrKind == PAT_V6 && isValidAddrField_(p.c_str(), ADDR_FIELD_HEX)) {
                if (compareAddrValues(p.c_str(), addrFields[0].c_str(), ADDR_FIELD_HEX))
                    return 1;
            }
            continue;
        }
        if (pk != addrKind)
            continue;
        if (pk == PAT_V6 && p.find("::") != std::string::npos)
            p = expandIPv6Text_(p.c_str());
        if (matchFields(split(p, sep), addrFields, kind))
            return 1;
    }
    return 0;
}

int addrListHasFamily_(const char* patterns, int family) {
    if (patterns == nullptr ||
        (family != FAMILY_V4 && family != FAMILY_V6_WIRE && family != AF_INET6))
        return 0;
    for (const std::string& original : patternsOf(patterns)) {
        std::string p = lower(original);
        bool dot = contains(p, '.'), colon = contains(p, ':');
        if (family == FAMILY_V4 && (dot || !colon))
            return 1;
        if (family != FAMILY_V4 && ((colon && !dot) || (!colon && !dot)))
            return 1;
    }
    return 0;
}

int expandHostlist(char** entries, int count, char*** out, int* failedIndex, int* detail) {
    static const char fname[] = "expandHostlist";
    if (out == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    *out = nullptr;
    if (count < 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (count == 0 || entries == nullptr)
        return 0;
    size_t cap = static_cast<size_t>(count) + 10;
    auto** names = static_cast<char**>(calloc(cap, sizeof(char*)));
    if (names == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    int n = 0;
    // Room for more names, keeping a null after the last.
    auto reserve = [&](size_t more) -> bool {
        if (static_cast<size_t>(n) + more + 1 <= cap)
            return true;
        size_t want = static_cast<size_t>(n) + more + 1;
        if (want < cap * 2)
            want = cap * 2;  // geometric: never one copy per group
        void* p = realloc(names, want * sizeof(char*));
        if (p == nullptr)
            return false;
        names = static_cast<char**>(p);
        memset(names + cap, 0, (want - cap) * sizeof(char*));
        cap = want;
        return true;
    };
    auto noMemory = [&]() {
        freeNames(names, n);
        nqerrno = NQE_NO_MEM;
        return -1;
    };
    for (int i = 0; i < count; i++) {
        if (entries[i] == nullptr) {
            // A null entry names nothing: refused, so that no null ever
            // sits inside the count handed back.
            freeNames(names, n);
            if (failedIndex != nullptr)
                *failedIndex = i;
            nqerrno = NQE_BAD_ARGS;
            return -1;
        }
        if (strchr(entries[i], '[') == nullptr) {
            if (!reserve(1))
                return noMemory();
            if ((names[n] = strdup(entries[i])) == nullptr)
                return noMemory();
            n++;
            continue;
        }
        std::string copy = entries[i];
        char* cursor = copy.data();
        char* word;
        while ((word = readNextBracketWord_(&cursor)) != nullptr) {
            std::string w = word;
            int got = 0, code = 0;
            char** expanded = expandCondensedNames(w.c_str(), &got, 2147483647, &code);
            if (expanded == nullptr) {
                int err = nqerrno;
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: expand %s failed, result=%d, nqerrno=%d", fname,
                              w.c_str(), code, err);
                freeNames(names, n);
                if (failedIndex != nullptr)
                    *failedIndex = i;
                if (detail != nullptr)
                    *detail = code;
                nqerrno = err;
                return -1;
            }
            if (!reserve(static_cast<size_t>(got))) {
                freeNames(expanded, got);
                return noMemory();
            }
            for (int k = 0; k < got; k++)
                names[n++] = expanded[k];
            free(expanded);
        }
    }
    *out = names;
    return n;
}
