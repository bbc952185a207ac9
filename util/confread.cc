#include "util/confread.h"

#include <cstring>

namespace {
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

char* readNextWord_(char** cursor) {
    static char word[4096];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char* p = *cursor;
    while (isBlank(*p))
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    size_t n = 0;
    while (*p != '\0' && !isBlank(*p) && n < sizeof word - 1)
        word[n++] = *p++;
    word[n] = '\0';
    *cursor = p;
    return word;
}
