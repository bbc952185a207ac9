// Host-name ranges of the hosts file.  The syntax check is the one gate:
// matching and generation parse only patterns it accepted, so a bad pattern
// is always a plain name.
#include "msg/hostrange.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msg/nsstate.h"

namespace {

bool isBlankChar(char c) {
    return c == ' ' || c == '\t';
}

// One item: a single value (low == high) or a range.  Letters are kept as
// their character codes.
struct RangeItem {
    bool letter;
    long long low;
    long long high;
};

// The name part (after leading blanks) and the items of a valid pattern.
struct Range {
    std::string namePart;
    std::vector<RangeItem> items;
};

void syntaxMsg(const char* fmt, const char* a, const char* b = nullptr) {
    if (nsTrace())
        ns_log_(LOG_ERR, fmt, a, b);
}

// Splits at runs of the separator; empty pieces between separators are kept
// only when keepEmpty is set.
std::vector<std::string> split(const std::string& s, char sep, bool keepEmpty) {
    std::vector<std::string> out;
    std::string piece;
    for (size_t i = 0; i <= s.size(); i++) {
        if (i < s.size() && s[i] != sep) {
            piece.push_back(s[i]);
            continue;
        }
        if (keepEmpty || !piece.empty())
            out.push_back(piece);
        piece.clear();
    }
    return out;
}

// One checked bound as a value; kind 0 number, 1 letter, -1 invalid.
int boundValue(const std::string& text, long long* value) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    int kind = chkRangeField(buf.data());
    if (kind == 0) {
        const char* p = buf.data();
        while (isBlankChar(*p))
            p++;
        *value = strtoll(p, nullptr, 10);
    } else if (kind == 1) {
        const char* p = buf.data();
        while (isBlankChar(*p))
            p++;
        *value = static_cast<unsigned char>(*p);
    }
    return kind;
}

// Parses a pattern, checking it as checkRangeSyntax does.
bool parseRange(const char* text, Range* out) {
    static const char fname[] = "checkRangeSyntax";
    if (text == nullptr || *text == '\0')
        return false;
    std::string s = text;
    size_t start = 0;
    while (start < s.size() && isBlankChar(s[start]))
        start++;
    s = s.substr(start);
    size_t open = s.find('[');
    if (open == std::string::npos) {
        if (nsTrace())
            ns_log_(LOG_DEBUG, "%s: %s does not contain [, skip the syntax check.", fname, text);
        return false;
    }
    if (open == 0) {
        syntaxMsg("%s: %s does not contain a name", fname, text);
        return false;
    }
    size_t close = s.find(']');
    if (close != std::string::npos && close < open) {
        syntaxMsg("%s: [] do not match in %s", fname, text);
        return false;
    }
    size_t last = s.size();
    while (last > 0 && isBlankChar(s[last - 1]))
        last--;
    if (last == 0 || s[last - 1] != ']') {
        syntaxMsg("%s: [] do not match in %s", fname, text);
        return false;
    }
    out->namePart = s.substr(0, open);
    out->items.clear();
    std::string inner = s.substr(open + 1, last - 1 - (open + 1));
    if (inner.empty())
        return true;
    bool sawNumber = false, sawLetter = false;
    for (const std::string& item : split(inner, ',', true)) {
        RangeItem r{};
        if (item.find('-') != std::string::npos) {
            std::vector<std::string> parts = split(item, '-', false);
            long long v[2] = {0, 0};
            int kinds[2] = {-1, -1};
            for (size_t i = 0; i < parts.size() && i < 2; i++) {
                kinds[i] = boundValue(parts[i], &v[i]);
                if (kinds[i] < 0)
                    return false;
            }
            if (parts.size() != 2) {
                // A part beyond the second is checked too, then refused.
                for (size_t i = 2; i < parts.size(); i++) {
                    long long dummy;
                    if (boundValue(parts[i], &dummy) < 0)
                        return false;
                }
                return false;
            }
            if (kinds[0] != kinds[1]) {
                syntaxMsg("%s: %s Cannot mix digital and alphabetical indices", fname, text);
                return false;
            }
            r.letter = kinds[0] == 1;
            r.low = v[0];
            r.high = v[1];
            // An upper bound of 0, or one below the lower bound, leaves the
            // lower bound alone, for matching and generation alike.
            if (r.high < r.low)
                r.high = r.low;
        } else {
            int kind = boundValue(item, &r.low);
            if (kind < 0)
                return false;
            r.letter = kind == 1;
            r.high = r.low;
        }
        (r.letter ? sawLetter : sawNumber) = true;
        if (sawLetter && sawNumber) {
            syntaxMsg("%s: %s Cannot mix digital and alphabetical indices", fname, text);
            return false;
        }
        out->items.push_back(r);
    }
    return true;
}

// The value after the name part of a name: its leading digits as a number
// (saturated), else its one character.  letter tells which.
void readIndex(const char* p, long long* value, bool* letter) {
    if (isdigit(static_cast<unsigned char>(*p))) {
        long long v = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); p++)
            v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (*p - '0');
        *value = v;
        *letter = false;
    } else {
        *value = static_cast<unsigned char>(*p);
        *letter = true;
    }
}

bool writeValue(char* buf, size_t size, const Range& r, const RangeItem& item, long long v) {
    std::string name = r.namePart;
    if (item.letter)
        name.push_back(static_cast<char>(v));
    else
        name += std::to_string(v);
    if (name.size() + 1 > size)
        return false;
    memcpy(buf, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace

int checkRangeSyntax(const char* text) {
    Range r;
    return parseRange(text, &r) ? 1 : 0;
}

int chkRangeField(char* bound) {
    static const char fname[] = "chkRangeField";
    if (bound == nullptr)
        return -1;
    size_t len = strlen(bound);
    while (len > 0 && isBlankChar(bound[len - 1]))
        bound[--len] = '\0';
    const char* s = bound;
    while (isBlankChar(*s))
        s++;
    len = strlen(s);
    if (len == 0) {
        if (nsTrace())
            ns_log_(LOG_ERR, "%s: range min/max Field cannot be NULL", fname);
        return -1;
    }
    size_t i = 0;
    bool sawDigit = false;
    for (; isalnum(static_cast<unsigned char>(s[i])); i++) {
        if (isdigit(static_cast<unsigned char>(s[i]))) {
            sawDigit = true;
            continue;
        }
        if (sawDigit) {
            syntaxMsg("%s: %s Cannot mix digital and alphabetical indices", fname, s);
            return -1;
        }
        if (len != 1) {
            if (nsTrace())
                ns_log_(LOG_ERR, "%s: Alphabetical field can only be one letter", fname);
            return -1;
        }
        return 1;
    }
    if (i < len) {
        syntaxMsg(
            "%s: %s contains illegal range specification, no white spaces between values "
            "is allowed",
            fname, s);
        return -1;
    }
    // Names are written with "%d": a bound past an int makes the pattern
    // invalid rather than wrapping.
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX) {
        syntaxMsg("%s: %s is out of range", fname, s);
        return -1;
    }
    return 0;
}

int isRangeMatch(const char* name, const char* pattern) {
    if (name == nullptr || *name == '\0' || pattern == nullptr || *pattern == '\0')
        return 0;
    Range r;
    if (!parseRange(pattern, &r))
        return 0;
    while (isBlankChar(*name))
        name++;
    size_t p = r.namePart.size();
    if (strlen(name) <= p || strncmp(name, r.namePart.c_str(), p) != 0)
        return 0;
    long long index;
    bool letter;
    readIndex(name + p, &index, &letter);
    for (const RangeItem& item : r.items)
        if (item.letter == letter && item.low <= index && index <= item.high)
            return 1;
    return 0;
}

char* nextAlphaNumericRange(char* buf, size_t size, const char* pattern) {
    if (buf == nullptr || size == 0 || pattern == nullptr || *pattern == '\0')
        return nullptr;
    Range r;
    if (!parseRange(pattern, &r)) {
        if (buf[0] != '\0')
            return nullptr;
        if (strlen(pattern) + 1 > size)
            return nullptr;
        memcpy(buf, pattern, strlen(pattern) + 1);
        return buf;
    }
    const bool first = buf[0] == '\0';
    long long index = 0;
    bool letter = false;
    if (!first) {
        size_t p = r.namePart.size();
        if (strlen(buf) <= p || strncmp(buf, r.namePart.c_str(), p) != 0)
            return nullptr;
        readIndex(buf + p, &index, &letter);
    }
    // The names are each item's values in order, a value that an earlier
    // item already gave being skipped, so repeated or overlapping items
    // end the walk instead of cycling.
    auto coveredBefore = [&](size_t k, long long v) -> const RangeItem* {
        for (size_t j = 0; j < k; j++)
            if (r.items[j].low <= v && v <= r.items[j].high)
                return &r.items[j];
        return nullptr;
    };
    // The first value of item k from v on that no earlier item gave; false
    // when there is none.
    auto firstFree = [&](size_t k, long long v, long long* out) {
        const RangeItem& item = r.items[k];
        while (v <= item.high) {
            const RangeItem* by = coveredBefore(k, v);
            if (by == nullptr) {
                *out = v;
                return true;
            }
            if (by->high >= item.high)
                return false;
            v = by->high + 1;
        }
        return false;
    };
    size_t k = 0;
    long long from = 0;
    if (first) {
        if (r.items.empty())
            return nullptr;
        from = r.items[0].low;
    } else {
        // The item that gave the name in buf is the first that holds it.
        while (k < r.items.size() && !(r.items[k].letter == letter && r.items[k].low <= index &&
                                       index <= r.items[k].high))
            k++;
        if (k == r.items.size())
            return nullptr;
        if (index == LLONG_MAX)
            return nullptr;
        from = index + 1;
    }
    for (; k < r.items.size(); k++) {
        long long v;
        if (firstFree(k, from, &v))
            return writeValue(buf, size, r, r.items[k], v) ? buf : nullptr;
        if (k + 1 < r.items.size())
            from = r.items[k + 1].low;
    }
    return nullptr;
}

long long countRangeNames(const char* pattern) {
    if (pattern == nullptr || *pattern == '\0')
        return 0;
    Range r;
    if (!parseRange(pattern, &r))
        return 1;
    // The distinct values of the items, counted from their merged spans.
    std::vector<std::pair<long long, long long>> spans;
    for (const RangeItem& item : r.items)
        spans.emplace_back(item.low, item.high);
    std::sort(spans.begin(), spans.end());
    long long total = 0, curLow = 0, curHigh = -1;
    bool open = false;
    for (const auto& sp : spans) {
        if (open && sp.first <= curHigh) {
            curHigh = std::max(curHigh, sp.second);
            continue;
        }
        if (open)
            total += curHigh - curLow + 1;
        curLow = sp.first;
        curHigh = sp.second;
        open = true;
    }
    if (open)
        total += curHigh - curLow + 1;
    return total;
}

int isRangeNameOf(const char* name, const char* pattern) {
    if (name == nullptr || *name == '\0' || pattern == nullptr)
        return 0;
    Range r;
    if (!parseRange(pattern, &r))
        return 0;
    size_t p = r.namePart.size();
    if (strlen(name) <= p || strncmp(name, r.namePart.c_str(), p) != 0)
        return 0;
    long long index;
    bool letter;
    readIndex(name + p, &index, &letter);
    for (const RangeItem& item : r.items) {
        if (item.letter != letter || index < item.low || index > item.high)
            continue;
        // Only the exact name the pattern makes for that value.
        char made[HOSTRANGE_NAME_MAX + 1];
        return writeValue(made, sizeof made, r, item, index) && strcmp(made, name) == 0 ? 1 : 0;
    }
    return 0;
}

char* nextRangeToken(const char** cursor, const char* separators) {
    thread_local std::string token;
    if (cursor == nullptr || *cursor == nullptr || separators == nullptr)
        return nullptr;
    const char* p = *cursor;
    while (*p != '\0' && strchr(separators, *p) != nullptr)
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    const char* start = p;
    while (*p != '\0' && strchr(separators, *p) == nullptr)
        p++;
    token.assign(start, static_cast<size_t>(p - start));
    *cursor = p;
    return &token[0];
}
