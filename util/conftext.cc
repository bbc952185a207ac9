// Small text helpers of the configuration readers: quoted values (the VM
// provisioning module's event log writes and reads them), character sets,
// path and continuation tests.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "util/confread.h"
#include "util/confscan.h"
#include "util/strutil.h"

int unquoteValue_(const char* text, char* buffer) {
    if (text == nullptr || buffer == nullptr)
        return -1;
    const char* open = strchr(text, '"');
    if (open == nullptr)
        return -1;
    size_t n = 0;
    for (const char* p = open + 1; *p; p++) {
        if (*p == '"') {
            if (p[1] != '"') {
                buffer[n] = '\0';
                return static_cast<int>(p - text) + 1;
            }
            p++;  // a doubled quote stands for one
        }
        buffer[n++] = *p;
    }
    buffer[n] = '\0';
    return -1;
}

int writeQuotedValue_(FILE* stream, const char* value) {
    if (stream == nullptr || value == nullptr)
        return -1;
    if (fputs(" \"", stream) == EOF)
        return -1;
    for (const char* p = value; *p; p++) {
        if (*p == '"' && putc('"', stream) == EOF)
            return -1;
        if (putc(*p, stream) == EOF)
            return -1;
    }
    return putc('"', stream) == EOF ? -1 : 0;
}

int charInSet_(int c, const char* set) {
    if (set == nullptr || c == '\0')
        return 0;
    return strchr(set, static_cast<char>(c)) != nullptr ? 1 : 0;
}

int anyCharInSet_(const char* text, const char* set) {
    if (text == nullptr || set == nullptr)
        return 0;
    for (const char* s = set; *s; s++)
        if (mbStrchr_(text, *s) != nullptr)
            return 1;
    return 0;
}

char* stripBlanksInBrackets_(const char* text) {
    // Always the helper's own buffer: a result that is sometimes the
    // caller's to free and sometimes not cannot be used safely.
    static std::string out;
    out.clear();
    if (text == nullptr)
        return out.data();
    bool inBracket = false;
    try {
        for (const char* p = text; *p; p++) {
            if (*p == '[')
                inBracket = true;
            if (*p == ']')
                inBracket = false;
            if (inBracket && *p == ' ')
                continue;
            out.push_back(*p);
        }
    } catch (const std::bad_alloc&) {
        // keep what fitted
    }
    return out.data();
}

void stripNewlines_(char* text) {
    if (text == nullptr)
        return;
    char* w = text;
    for (char* r = text; *r; r++)
        if (*r != '\n')
            *w++ = *r;
    *w = '\0';
}

char* strLastStr_(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr)
        return nullptr;
    const char* last = nullptr;
    for (const char* p = strstr(text, pattern); p != nullptr; p = strstr(p + 1, pattern)) {
        last = p;
        if (*p == '\0')
            break;
    }
    return const_cast<char*>(last);
}

int strGetc_(char** cursor) {
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0')
        return -1;
    return static_cast<unsigned char>(*(*cursor)++);
}

int isRelativePath_(const char* path) {
    return path != nullptr && path[0] == '/' ? 0 : 1;
}

int endsWithContinuation_(const char* text) {
    return confscan::findContinuation(text) != nullptr ? 1 : 0;
}
