// Word readers: cut a configuration line into words, host tokens, tokens
// between separators and bracketed groups.  Each reader keeps its own
// result buffer so that a caller may hold the words of different readers
// side by side.
#include "util/confread.h"

#include <cstring>
#include <new>
#include <string>

#include "util/confscan.h"
#include "util/errors.h"
#include "util/strutil.h"

using confscan::isBlank;

namespace {

// Copies characters while keep() says so, at most size - 1, dropping those
// that drop() names.  Leading blanks are skipped first.  Null when no word.
template <class Keep, class Drop>
char* readInto(char** cursor, char* buf, size_t size, Keep keep, Drop drop) {
    if (cursor == nullptr || *cursor == nullptr || buf == nullptr || size == 0)
        return nullptr;
    char* p = *cursor;
    while (isBlank(*p))
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    size_t n = 0;
    while (*p != '\0' && keep(*p) && n < size - 1) {
        if (!drop(*p))
            buf[n++] = *p;
        p++;
    }
    buf[n] = '\0';
    *cursor = p;
    return buf;
}

char* plainWord(char** cursor, char* buf, size_t size) {
    return readInto(
        cursor, buf, size, [](char c) { return !isBlank(c); }, [](char) { return false; });
}

char* bracketWord(char** cursor, char* buf, size_t size) {
    bool inBracket = false;
    return readInto(
        cursor, buf, size,
        [&inBracket](char c) {
            if (c == '[')
                inBracket = true;
            if (c == ']')
                inBracket = false;
            return inBracket || !isBlank(c);
        },
        [&inBracket](char c) { return inBracket && isBlank(c); });
}

}  // namespace

char* readNextWord_(char** cursor) {
    static char word[4096];
    return plainWord(cursor, word, sizeof word);
}

char* readNextWordBuf_(char** cursor, char* buffer, int size) {
    if (size <= 0)
        return nullptr;
    return plainWord(cursor, buffer, static_cast<size_t>(size));
}

char* readNextBracketWord_(char** cursor) {
    static char word[4096];
    return bracketWord(cursor, word, sizeof word);
}

char* readNextBracketWordBuf_(char** cursor, char* buffer, int size) {
    if (size <= 0)
        return nullptr;
    return bracketWord(cursor, buffer, static_cast<size_t>(size));
}

char* readNextHostToken_(char** cursor) {
    static char token[4608];
    return readInto(
        cursor, token, sizeof token,
        [](char c) { return !isBlank(c) && c != ',' && c != '[' && c != ']'; },
        [](char) { return false; });
}

char* readNextWordWithBlanks_(char** cursor) {
    static char text[4096];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char* p = *cursor;
    size_t n = 0;
    while (isBlank(*p) && n < sizeof text - 1)
        text[n++] = *p++;
    while (isBlank(*p))
        p++;  // blanks beyond the limit leave no room for a word
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    while (*p != '\0' && !isBlank(*p) && n < sizeof text - 1)
        text[n++] = *p++;
    text[n] = '\0';
    *cursor = p;
    return text;
}

char* getTokenByDelims_(char** cursor, const char* set) {
    static char token[2048];
    nqerrno = NQE_NO_ERR;
    if (cursor == nullptr || *cursor == nullptr || set == nullptr)
        return nullptr;
    char* start = *cursor;
    char* p = start;
    while (*p == ' ')
        p++;
    if (*p == '\0') {
        *cursor = p;
        if (p != start)
            nqerrno = NQE_BAD_STRING;  // a token of spaces only
        return nullptr;
    }
    if (*set != '\0' && charInSet_(static_cast<unsigned char>(*p), set)) {
        char* closing = nullptr;
        for (const char* s = set; *s && closing == nullptr; s++)
            closing = mbStrchr_(p + 1, *s);
        size_t len = closing ? static_cast<size_t>(closing - p - 1) : 0;
        // Cutting an enclosed token would split it from its closing
        // character, so one too long for the buffer is refused.
        if (closing == nullptr || len == 0 || len > sizeof token - 1) {
            nqerrno = NQE_BAD_STRING;
            return nullptr;
        }
        memcpy(token, p + 1, len);
        token[len] = '\0';
        *cursor = closing + 1;
        return token;
    }
    size_t n = 0;
    while (*p != '\0' && *p != ' ' && !charInSet_(static_cast<unsigned char>(*p), set)) {
        size_t w = isSjisPair_(p) ? 2 : 1;
        if (n + w > sizeof token - 1)
            break;
        memcpy(token + n, p, w);
        n += w;
        p += w;
    }
    token[n] = '\0';
    *cursor = p;
    return token;
}

char* getTokenSkipDelims_(char** cursor, const char* set) {
    static char token[4608];
    if (cursor == nullptr || *cursor == nullptr || set == nullptr)
        return nullptr;
    char* p = *cursor;
    while (*p != '\0' && charInSet_(static_cast<unsigned char>(*p), set))
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    size_t n = 0;
    while (*p != '\0' && !charInSet_(static_cast<unsigned char>(*p), set) && n < sizeof token - 1)
        token[n++] = *p++;
    token[n] = '\0';
    *cursor = p;
    return token;
}

char* getTokenSkipDelimsAlloc_(char** cursor, const char* set) {
    static std::string token;
    nqerrno = NQE_NO_ERR;
    if (cursor == nullptr || *cursor == nullptr || set == nullptr)
        return nullptr;
    char* p = *cursor;
    while (*p != '\0' && charInSet_(static_cast<unsigned char>(*p), set))
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char* end = p;
    while (*end != '\0' && !charInSet_(static_cast<unsigned char>(*end), set))
        end++;
    try {
        token.assign(p, static_cast<size_t>(end - p));
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    *cursor = end;
    return token.data();
}
