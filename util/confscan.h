// Internal to the configuration readers: the blank test and the one
// logical-line scanner that every line reader runs over its own source
// (a C library file, an in-memory text, a block buffer, a buffered file).
#pragma once

#include <new>
#include <string>

#include "util/strutil.h"

namespace confscan {

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The backslash that continues a line: one followed by the end of the text
// or a carriage return (double-byte aware).  Null when none.
inline const char* findContinuation(const char* text) {
    for (const char* p = text; p && *p; p++) {
        if (isSjisPair_(p)) {
            p++;
            continue;
        }
        if (*p == '\\' && (p[1] == '\0' || p[1] == '\r'))
            return p;
    }
    return nullptr;
}

// What a source's get() returns besides a byte.
enum { kEnd = -1, kLimit = -2 };

// How a scan ended.
struct LineEnd {
    bool gotLine;   // a line is in the buffers
    bool atLimit;   // the source's byte limit stopped it
    bool noMemory;  // a buffer could not grow; the line ends early
};

// Reads one logical line from src into cooked (and raw when not null).
// countLast: whether a last line without a line feed adds to the counter.
template <class Source>
LineEnd readLogicalLine(Source& src, int* lineCount, bool comments, bool countLast,
                        std::string& cooked, std::string* raw) {
    LineEnd result{false, false, false};
    cooked.clear();
    if (raw)
        raw->clear();
    bool inQuotes = false, nonBlank = false, sinceLineFeed = false, atEnd = false;
    auto count = [lineCount] {
        if (lineCount)
            (*lineCount)++;
    };
    auto store = [&](int ch) {
        char c = static_cast<char>(ch);
        try {
            if (raw)
                raw->push_back(c);
            cooked.push_back(isBlank(ch) ? ' ' : c);
        } catch (const std::bad_alloc&) {
            result.noMemory = true;
        }
        if (!isBlank(ch))
            nonBlank = true;
    };
    int pending = 0;
    bool havePending = false;
    while (!result.noMemory) {
        int c = havePending ? pending : src.get();
        havePending = false;
        if (c < 0) {
            atEnd = true;
            result.atLimit = c == kLimit;
            break;
        }
        if (c == '\n') {
            count();
            sinceLineFeed = false;
            break;
        }
        sinceLineFeed = true;
        if (isSjisLead_(c) && getMbMode_()) {
            // Double-byte mode: a lead byte and its trail byte are one
            // character, whatever ASCII code the trail byte shares.
            int d = src.get();
            store(c);
            if (d >= 0 && isSjisTrail_(d)) {
                store(d);
            } else {
                pending = d;
                havePending = true;
            }
            continue;
        }
        if (comments && c == '#' && !inQuotes) {
            int d;
            while ((d = src.get()) >= 0 && d != '\n') {
            }
            if (d == '\n') {
                count();
                sinceLineFeed = false;
            } else {
                atEnd = true;
                result.atLimit = d == kLimit;
            }
            break;
        }
        if (comments && c == '\\') {
            int d = src.get();
            if (d < 0) {
                atEnd = true;
                result.atLimit = d == kLimit;
                break;
            }
            if (d == '\n') {
                count();
                sinceLineFeed = false;
                store(' ');
            } else if (isBlank(d)) {
                store(d);
            } else if (isSjisLead_(d) && getMbMode_()) {
                store('\\');
                pending = d;
                havePending = true;
            } else {
                store('\\');
                store(d);
            }
            continue;
        }
        if (c == '"')
            inQuotes = !inQuotes;
        store(c);
    }
    if (atEnd && !nonBlank)
        return result;
    if (atEnd && sinceLineFeed && countLast)
        count();
    size_t len = cooked.size();
    while (len > 0 && cooked[len - 1] == ' ')
        len--;
    cooked.resize(len == 0 && !cooked.empty() ? 1 : len);
    result.gotLine = true;
    return result;
}

}  // namespace confscan
