// String copies, bounded copies and appends, case changes, the double-byte
// (Shift-JIS) aware search, and comment stripping.  Every configuration
// scanner of the system finds its separators through mbStrchr_ so that the
// trail byte of a double-byte character is never taken for ASCII.
#include "util/strutil.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "util/logger.h"
#include "util/params.h"

namespace {
int mbMode = 0;

bool isBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

char* putstr_(const char* text) {
    return strdup(text ? text : "");
}

void* myrealloc(void* block, size_t size) {
    return block ? realloc(block, size) : malloc(size);
}

void zeroRange_(int from, int to, void* block) {
    if (block == nullptr || to < from || from < 0)
        return;
    memset(static_cast<char*>(block) + from, 0, static_cast<size_t>(to - from) + 1);
}

void* callocNonZero_(size_t count, size_t size) {
    return count == 0 ? nullptr : calloc(count, size);
}

void setMbMode_(int on) {
    mbMode = on ? 1 : 0;
}

int getMbMode_() {
    return mbMode;
}

int isSjisLead_(int byte) {
    byte &= 0xff;
    return (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xf5);
}

int isSjisTrail_(int byte) {
    byte &= 0xff;
    return (byte >= 0x40 && byte <= 0x7e) || (byte >= 0x80 && byte <= 0xfc);
}

int isSjisPair_(const char* text) {
    return mbMode && text != nullptr && isSjisLead_(static_cast<unsigned char>(text[0])) &&
           isSjisTrail_(static_cast<unsigned char>(text[1]));
}

char* mbStrchr_(const char* text, int c) {
    if (text == nullptr)
        return nullptr;
    char want = static_cast<char>(c);
    for (const char* p = text;; p++) {
        if (isSjisPair_(p)) {
            p++;
            continue;
        }
        if (*p == want)
            return const_cast<char*>(p);
        if (*p == '\0')
            return nullptr;
    }
}

char* mbStrrchr_(const char* text, int c) {
    if (text == nullptr || *text == '\0')
        return nullptr;
    char want = static_cast<char>(c);
    const char* last = nullptr;
    for (const char* p = text;; p++) {
        if (isSjisPair_(p)) {
            p++;
            continue;
        }
        if (*p == want)
            last = p;
        if (*p == '\0')
            break;
    }
    return const_cast<char*>(last);
}

void strToLower_(char* text) {
    for (char* p = text; p && *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

void strToUpper_(char* text) {
    for (char* p = text; p && *p; p++)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

void strToUpperCopy_(const char* source, char* destination) {
    if (source == nullptr || destination == nullptr)
        return;
    while ((*destination++ = static_cast<char>(toupper(static_cast<unsigned char>(*source++)))))
        ;
}

void upperCaseDomain_(char* name) {
    const char* on = nqParams[NQP_NQB_UPPERCASE_DOMAIN_NAME].value;
    if (name == nullptr || on == nullptr ||
        (strcasecmp(on, "yes") != 0 && strcasecmp(on, "y") != 0))
        return;
    const char* slash = static_cast<const char*>(memchr(name, '\\', strnlen(name, 512)));
    for (char* p = name; p < slash; p++)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

int isNotNo_(const char* text) {
    return text == nullptr || strcasecmp(text, "NO") != 0;
}

int strnCat_(char* destination, int size, const char* source) {
    if (destination == nullptr || source == nullptr || size <= 0)
        return -1;
    size_t cap = static_cast<size_t>(size);
    size_t len = strnlen(destination, cap);
    if (len >= cap)
        return -1;
    size_t add = strlen(source);
    size_t room = cap - 1 - len;
    size_t n = add < room ? add : room;
    memcpy(destination + len, source, n);
    destination[len + n] = '\0';
    return n == add ? 0 : -1;
}

int strCopyChecked_(char* destination, const char* source, size_t size) {
    if (destination == nullptr || source == nullptr || size == 0)
        return -1;
    size_t len = strnlen(source, size);
    if (len >= size) {
        destination[0] = '\0';
        return -1;
    }
    memcpy(destination, source, len + 1);
    return 0;
}

char* strCopyTerm_(char* destination, const char* source, size_t size) {
    if (destination == nullptr || size == 0)
        return destination;
    if (source == nullptr)
        source = "";
    strncpy(destination, source, size);
    destination[size - 1] = '\0';
    return destination;
}

int strLenChecked_(const char* text, int limit) {
    if (text == nullptr || limit <= 0)
        return -1;
    size_t len = strnlen(text, static_cast<size_t>(limit));
    return len < static_cast<size_t>(limit) ? static_cast<int>(len) : -1;
}

int formatChecked_(char* buffer, int size, const char* format, ...) {
    if (buffer == nullptr || size <= 0)
        return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, static_cast<size_t>(size), format, ap);
    va_end(ap);
    if (n < 0 || n >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

int appendFormatChecked_(char* buffer, int size, const char* format, ...) {
    if (buffer == nullptr || size <= 0)
        return -1;
    size_t len = strnlen(buffer, static_cast<size_t>(size));
    if (len >= static_cast<size_t>(size))
        return -1;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer + len, static_cast<size_t>(size) - len, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= static_cast<size_t>(size) - len) {
        buffer[len] = '\0';
        return -1;
    }
    return 0;
}

char* formatStatic_(const char* format, ...) {
    static char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

char* strAppendAlloc_(char* text, const char* addition) {
    if (addition == nullptr)
        addition = "";
    if (text == nullptr) {
        char* copy = strdup(addition);
        return copy;
    }
    size_t len = strlen(text);
    size_t add = strlen(addition);
    auto* grown = static_cast<char*>(realloc(text, len + add + 1));
    if (grown == nullptr)
        return text;
    memcpy(grown + len, addition, add + 1);
    return grown;
}

int strInList_(const char* text, char** list, int count) {
    if (text == nullptr || list == nullptr)
        return 0;
    for (int i = 0; i < count && list[i] != nullptr; i++)
        if (strcmp(text, list[i]) == 0)
            return 1;
    return 0;
}

void stripComment_(char* text) {
    if (text == nullptr)
        return;
    if (char* hash = mbStrchr_(text, '#'))
        *hash = '\0';
    size_t len = strlen(text);
    while (len > 0 && isBlankChar(text[len - 1]))
        text[--len] = '\0';
}

char* trimBlanksAndBackslashes_(char* text) {
    if (text == nullptr)
        return nullptr;
    auto trimmed = [](char c) {
        return c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '\\';
    };
    size_t len = strlen(text);
    while (len > 0 && trimmed(text[len - 1]))
        text[--len] = '\0';
    while (*text && trimmed(*text))
        text++;
    return text;
}

void stripCommentsInList_(keyList* list) {
    if (list == nullptr || list->names == nullptr)
        return;
    for (int i = 0; i < list->count; i++)
        if (list->names[i] && list->names[i][0])
            stripComment_(list->names[i]);
}

int lookupKeyFlag_(keyList* list, char* line) {
    if (list == nullptr || line == nullptr || list->names == nullptr || list->flags == nullptr)
        return 0;
    stripComment_(line);
    for (int i = 0; i < list->count; i++)
        if (list->names[i] && strcmp(list->names[i], line) == 0)
            return list->flags[i] ? 1 : 0;
    return 0;
}

void fmtErrMsg_(int level, const char* fname, char* messages, const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    bool traced = logClass2 != nullptr && (logClass2[LC2_LIVECONF] == '1' || logClass2[0] == '1');
    if (level < LOG_DEBUG || traced)
        nq_logmsg(level, "%s: %s", fname ? fname : "", text);
    if (messages == nullptr)
        return;
    const size_t kSize = 4096;
    if (messages[0] == '\0') {
        snprintf(messages, kSize, "%s", text);
        return;
    }
    // Append "; " and as much of the message as fits.
    strnCat_(messages, kSize, "; ");
    strnCat_(messages, kSize, text);
}

char* putDecimal_(char* out, unsigned long long value) {
    // Two digits a step: the address keys of every request are made here.
    static const char kPairs[] =
        "000102030405060708091011121314151617181920212223242526272829303132333435363738394041424344"
        "4546474849"
        "505152535455565758596061626364656667686970717273747576777879808182838485868788899091929394"
        "9596979899";
    char digits[24];
    char* p = digits + sizeof digits;
    while (value >= 100) {
        const unsigned r = static_cast<unsigned>(value % 100);
        value /= 100;
        p -= 2;
        memcpy(p, kPairs + 2 * r, 2);
    }
    if (value >= 10) {
        p -= 2;
        memcpy(p, kPairs + 2 * value, 2);
    } else {
        *--p = static_cast<char>('0' + value);
    }
    const size_t n = static_cast<size_t>(digits + sizeof digits - p);
    memcpy(out, p, n);
    out[n] = '\0';
    return out + n;
}

std::vector<std::string> splitBlankWords_(const char* text) {
    std::vector<std::string> words;
    const char* p = text ? text : "";
    while (*p) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (p > start)
            words.emplace_back(start, p);
    }
    return words;
}
