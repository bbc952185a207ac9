// Validation of address patterns, so that a bad dynamic host address range
// in the cluster file is reported when it is read, and the expansion of
// host lists that callers run before they look the names up.
#include "util/addrpattern.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/logger.h"

namespace {

enum { KIND_DEC = 1, KIND_HEX = 2 };

// One bound of a field: digits of the kind within its range; "*" is not a
// bound here.
bool boundValue(const std::string& text, int kind, long* out) {
    if (text.empty() || text.size() > 8)
        return false;
    for (char c : text)
        if (kind == KIND_DEC ? !isdigit(static_cast<unsigned char>(c))
                             : !isxdigit(static_cast<unsigned char>(c)))
            return false;
    long v = strtol(text.c_str(), nullptr, kind == KIND_DEC ? 10 : 16);
    if (v > (kind == KIND_DEC ? 255 : 0xffff))
        return false;
    *out = v;
    return true;
}

std::vector<std::string> splitOn(const std::string& text, char sep) {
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

// 1 valid, 0 invalid (logged), -1 invalid without a message.
int checkPattern(std::string p) {
    static const char* const kFn = "validateAddrRange";
    const std::string original = p;
    for (char& c : p)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    int kind;
    size_t maxFields;
    char sep;
    if (p.compare(0, 7, "::ffff:") == 0 && p.find('.', 7) != std::string::npos) {
        p = p.substr(7);
        kind = KIND_DEC, maxFields = 4, sep = '.';
    } else if (p.find('.') != std::string::npos) {
        kind = KIND_DEC, maxFields = 4, sep = '.';
    } else if (p.find(':') != std::string::npos) {
        size_t dc = p.find("::");
        if (dc != std::string::npos && p.find("::", dc + 1) != std::string::npos)
            return -1;
        kind = KIND_HEX, sep = ':';
        maxFields = dc != std::string::npos && dc != 0 ? 7 : 8;
    } else {
        kind = KIND_HEX, maxFields = 1, sep = ' ';
    }
    std::vector<std::string> fields = sep == ' ' ? std::vector<std::string>{p} : splitOn(p, sep);
    if (fields.size() > maxFields) {
        nq_logmsg(LOG_ERR, "%s: too many fields in address range <%s>", kFn, original.c_str());
        return 0;
    }
    for (const std::string& f : fields) {
        // The empty fields of "::" stand for 0.
        if (f.empty() && kind == KIND_HEX && sep == ':')
            continue;
        if (!isValidAddrField_(f.c_str(), kind)) {
            nq_logmsg(LOG_ERR, "%s: invalid address range <%s>\n", kFn, original.c_str());
            return 0;
        }
    }
    return 1;
}

}  // namespace

int isValidAddrField_(const char* field, int kind) {
    if (field == nullptr || (kind != KIND_DEC && kind != KIND_HEX))
        return 0;
    std::string f = field;
    if (f == "*")
        return 1;
    size_t dash = f.find('-');
    long low = 0, high = 0;
    if (dash == std::string::npos)
        return boundValue(f, kind, &low) ? 1 : 0;
    std::string a = f.substr(0, dash), b = f.substr(dash + 1);
    if (a == "*" && b == "*")
        return 0;
    if (a != "*" && !boundValue(a, kind, &low))
        return 0;
    if (b != "*" && !boundValue(b, kind, &high))
        return 0;
    if (a != "*" && b != "*" && low > high)
        return 0;
    return 1;
}

int validateAddrRange(const char* patterns) {
    if (patterns == nullptr)
        return 1;
    std::string list(patterns, strnlen(patterns, 2047));
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && list[i] == ' ')
            i++;
        size_t start = i;
        while (i < list.size() && list[i] != ' ')
            i++;
        if (i == start)
            break;
        if (checkPattern(list.substr(start, i - start)) != 1)
            return 0;
    }
    return 1;
}

namespace {

void freeNames(char** names, int n) {
    for (int i = 0; i < n; i++)
        free(names[i]);
    free(names);
}

}  // namespace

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
    char** names = static_cast<char**>(calloc(static_cast<size_t>(count) + 10, sizeof(char*)));
    if (names == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (entries[i] == nullptr)
            continue;
        if (strchr(entries[i], '[') != nullptr) {
            // The bracket notation needs the condensed-name parser.
            nqerrno = NQE_COND_BAD_SPEC;
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: expand %s failed, result=%d, nqerrno=%d", fname,
                          entries[i], -1, static_cast<int>(nqerrno));
            freeNames(names, i);
            if (failedIndex != nullptr)
                *failedIndex = i;
            if (detail != nullptr)
                *detail = -1;
            return -1;
        }
        names[i] = strdup(entries[i]);
        if (names[i] == nullptr) {
            freeNames(names, i);
            nqerrno = NQE_NO_MEM;
            return -1;
        }
    }
    *out = names;
    return count;
}
