// Token helpers over command texts.  The quoted forms exist because the
// programs pass user commands through unchanged; Shift-JIS text may hold a
// quote byte as the second half of a character, which never closes a quote.
#include "util/shelltok.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/logger.h"
#include "util/strutil.h"

const char* shellTokenSpan_(const char* text, int* length) {
    if (text == nullptr)
        return nullptr;
    const char* p = text;
    while (*p == '\t' || *p == '\n' || *p == ' ')
        p++;
    const char* start = p;
    const char* end;
    if (*p == '\'' || *p == '"') {
        start = p + 1;
        end = mbStrchr_(start, *p);
        if (end == nullptr)
            end = start + strlen(start);
    } else {
        end = start;
        while (*end && !strchr("\t\n &;<>|", *end))
            end += isSjisPair_(end) ? 2 : 1;
    }
    if (length)
        *length = static_cast<int>(end - start);
    return start;
}

int replaceFirstToken_(const char* text, const char* newText, char* out, int size) {
    if (text == nullptr || newText == nullptr || out == nullptr || size <= 0)
        return -1;
    int oldLen = 0;
    int newLen = 0;
    const char* oldTok = shellTokenSpan_(text, &oldLen);
    const char* newTok = shellTokenSpan_(newText, &newLen);
    std::string result(text, static_cast<size_t>(oldTok - text));
    result.append(newTok, static_cast<size_t>(newLen));
    result.append(oldTok + oldLen);
    if (result.size() >= static_cast<size_t>(size))
        return -1;
    memcpy(out, result.c_str(), result.size() + 1);
    return 0;
}

int parseString2Tokens(const char* text, int extra, char*** array, int* count) {
    static const char fname[] = "parseString2Tokens";
    if (text == nullptr || array == nullptr || count == nullptr)
        return -1;
    if (logClass & LC_TRACE) {
        nq_logmsg(LOG_DEBUG, "%s: Entering...", fname);
        nq_logmsg(LOG_DEBUG, "%s: string=%s extra=%d", fname, text, extra);
    }
    std::vector<std::string> tokens;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        if (*p == '\'') {
            const char* close = strchr(p + 1, '\'');
            if (close == nullptr) {
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: Unmatched '", fname);
                return -2;
            }
            tokens.emplace_back(p + 1, static_cast<size_t>(close - p - 1));
            p = close + 1;
            continue;
        }
        const char* end = p;
        while (*end && *end != ' ' && *end != '\'')
            end++;
        tokens.emplace_back(p, static_cast<size_t>(end - p));
        p = end;
    }
    if (tokens.empty())
        return -2;
    size_t slots = tokens.size() + (extra > 0 ? static_cast<size_t>(extra) : 0);
    char** out = static_cast<char**>(calloc(slots + 1, sizeof(char*)));
    if (out == nullptr)
        return -2;
    for (size_t i = 0; i < tokens.size(); i++) {
        out[i] = putstr_(tokens[i].c_str());
        if (out[i] == nullptr) {
            for (size_t j = 0; j < i; j++)
                free(out[j]);
            free(out);
            return -2;
        }
    }
    *array = out;
    *count = static_cast<int>(tokens.size());
    return *count;
}
