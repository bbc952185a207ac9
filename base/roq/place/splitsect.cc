// Cutting a requirement text into its eight section texts.  The legacy
// splitter looks for each section name on its own and is lenient about what
// lies between sections; the strict one walks the text from left to right
// and refuses anything it cannot place.  Each keeps one growing copy buffer;
// the section texts point into it until the next split.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/place/compositereq.h"
#include "base/roq/place/resreq.h"
#include "util/logger.h"

namespace {

const char* const kSectionNames[NUM_SECTIONS] = {"select", "order", "rusage", "filter",
                                                 "span",   "same",  "cu",     "affinity"};

char emptyText[1] = "";

// A process-wide copy of the text; null when memory runs out.
char* copyInto(std::vector<char>& buf, const char* text) {
    const size_t len = strlen(text);
    try {
        if (buf.size() < len + 1)
            buf.resize(len + 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    memcpy(buf.data(), text, len + 1);
    return buf.data();
}

std::vector<char>& legacyBuf() {
    static std::vector<char> b;
    return b;
}
std::vector<char>& strictBuf() {
    static std::vector<char> b;
    return b;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void cutTrailingSpaces(char* s) {
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        s[--n] = '\0';
}

}  // namespace

int splitResReqSections(const char* text, char* sections[NUM_SECTIONS]) {
    if (text == nullptr)
        return RR_SYNTAX;
    char* copy = copyInto(legacyBuf(), text);
    if (copy == nullptr)
        return RR_NO_MEM;
    char* where[NUM_SECTIONS] = {};
    for (int i = 0; i < NUM_SECTIONS; i++) {
        const size_t n = strlen(kSectionNames[i]);
        for (char* at = strstr(copy, kSectionNames[i]); at != nullptr;
             at = strstr(at + 1, kSectionNames[i])) {
            const char* p = at + n;
            while (isBlank(*p))
                p++;
            if (*p == '[') {
                where[i] = at;
                break;
            }
        }
    }
    for (int i = 0; i < NUM_SECTIONS; i++) {
        if (where[i] == nullptr) {
            sections[i] = i == SECT_SELECT ? copy : emptyText;
            continue;
        }
        char* p = where[i];
        *p = '\0';
        p += strlen(kSectionNames[i]);
        while (isBlank(*p))
            p++;
        if (*p != '[')
            return RR_SYNTAX;
        char* close = strchr(p + 1, ']');
        if (close == nullptr)
            return RR_SYNTAX;
        *close = '\0';
        sections[i] = p + 1;
    }
    for (int i = 0; i < NUM_SECTIONS; i++)
        if (sections[i] != emptyText)
            cutTrailingSpaces(sections[i]);
    return 0;
}

const char* findSectionName(const char* text, const char* name) {
    if (text == nullptr || name == nullptr)
        return nullptr;
    for (const char* at = strstr(text, name); at != nullptr; at = strstr(at + 1, name))
        if (isSectionStart(text, at, name) == 0)
            return at;
    return nullptr;
}

int nextSection(const char* text, const char** start, int* length) {
    if (text == nullptr)
        return -1;
    const char* t = text;
    while (isBlank(*t))
        t++;
    if (*t == '\0')
        return -1;
    const char* best = nullptr;
    int which = -1;
    for (int i = 0; i < NUM_SECTIONS; i++) {
        const char* at = findSectionName(t, kSectionNames[i]);
        if (at != nullptr && (best == nullptr || at < best)) {
            best = at;
            which = i;
        }
    }
    if (best == nullptr) {
        *start = text;
        *length = static_cast<int>(strlen(text));
        return 8;
    }
    if (best != t) {
        *start = text;
        *length = static_cast<int>(best - text);
        return 8;
    }
    const char* open = strchr(best + strlen(kSectionNames[which]), '[');
    const char* close = strchr(open, ']');
    *start = open + 1;
    if (close == nullptr) {
        *length = 0;
        return -2;
    }
    *length = static_cast<int>(close - open);
    return which;
}

int splitSectionsStrict(const char* text, char* sections[NUM_SECTIONS]) {
    char* copy = copyInto(strictBuf(), text);
    for (int i = 0; i < NUM_SECTIONS; i++)
        sections[i] = emptyText;
    if (copy == nullptr) {
        setResReqError("Memory allocation fail");
        return RR_NO_MEM;
    }
    int uses[NUM_SECTIONS] = {};
    const size_t whole = strlen(copy);
    char* cur = copy;
    for (;;) {
        const char* start = nullptr;
        int len = 0;
        int which = nextSection(cur, &start, &len);
        if (which == -1)
            break;
        char* s = const_cast<char*>(start);
        if (which == -2) {
            setResReqError("Error near \"%s\" : ']' may be missing", s);
            return RR_SYNTAX;
        }
        if (which == 8) {
            if (s != copy) {
                std::string plain(s, static_cast<size_t>(len));
                size_t b = plain.find_first_not_of(" \t\n\v\f\r");
                setResReqError("Error near \"%s\" : incorrect or missing section name",
                               b == std::string::npos ? "" : plain.c_str() + b);
                return RR_SYNTAX;
            }
            if (static_cast<size_t>(len) == whole) {
                sections[SECT_SELECT] = copy;
                break;
            }
            which = SECT_SELECT;
        }
        if (++uses[which] > 1) {
            setResReqError("Error near \"%s\" : duplicate section", kSectionNames[which]);
            return RR_SYNTAX;
        }
        sections[which] = s;
        if (len > 0)
            s[len - 1] = '\0';
        cur = s + len;
    }
    for (int i = 0; i < NUM_SECTIONS; i++) {
        if (sections[i][0] == '\0')
            continue;
        char* p = sections[i];
        if (trimBlanks(&p) == 0)
            sections[i] = p;
    }
    return 0;
}

int parseSection_new(const char* text, char* sections[NUM_SECTIONS]) {
    if (logClass & (LC_SCHED | LC_TRACE))
        nq_logmsg(LOG_DEBUG3, "%s: resReq=%s", "parseSection_new", text ? text : "");
    if (text == nullptr) {
        setResReqError("Empty resource requirement string");
        return RR_SYNTAX;
    }
    std::string copy(text);
    if (copy.size() > 1 && (copy[0] == '\'' || copy[0] == '"') && copy.back() == copy[0])
        copy = copy.substr(1, copy.size() - 2);
    return splitSectionsStrict(copy.c_str(), sections);
}
