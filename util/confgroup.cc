// Group readers: a value that may be a single word or a group of words
// between an open and a close character, as in "(a b c)", "[x y]" or a
// double-quoted value.  Quotes and nesting have no meaning except in
// getNestedGroup_, which balances its brackets.
#include <cstring>
#include <new>
#include <string>

#include "util/confread.h"
#include "util/confscan.h"
#include "util/errors.h"
#include "util/strutil.h"

using confscan::isBlank;

namespace {

// The next blank-separated word, whatever its length.  False when none.
bool nextWord(char** cursor, std::string& word) {
    if (cursor == nullptr || *cursor == nullptr)
        return false;
    char* p = *cursor;
    while (isBlank(static_cast<unsigned char>(*p)))
        p++;
    char* start = p;
    while (*p != '\0' && !isBlank(static_cast<unsigned char>(*p)))
        p++;
    *cursor = p;
    if (p == start)
        return false;
    word.assign(start, static_cast<size_t>(p - start));
    return true;
}

// Position of the first or last close character of a piece, double-byte
// aware; npos when none.
size_t findClose(const std::string& piece, char close, bool last) {
    const char* base = piece.c_str();
    const char* at = last ? mbStrrchr_(base, close) : mbStrchr_(base, close);
    return at ? static_cast<size_t>(at - base) : std::string::npos;
}

bool isCloseAlone(const std::string& piece, char close) {
    size_t i = 0;
    while (i < piece.size() && isBlank(static_cast<unsigned char>(piece[i])))
        i++;
    return piece.size() == i + 1 && piece[i] == close;
}

// How a group reader reads its pieces and joins them.
struct GroupRules {
    bool firstCloseEndsAnyway;  // readConfBufLine_: text after it is dropped
    bool keepSpacing;           // later pieces keep their leading blanks, no added space
    bool nested;                // the balancing close character ends the group
    bool limitedWords;          // words come from readNextWord_ (4095 characters)
};

// The next piece under the rules: the first word, or a later piece.
bool readPiece(char** cursor, const GroupRules& rules, bool later, std::string& out) {
    char* w;
    if (later && rules.keepSpacing)
        w = readNextWordWithBlanks_(cursor);
    else if (rules.limitedWords)
        w = readNextWord_(cursor);
    else
        return nextWord(cursor, out);
    if (w)
        out.assign(w);
    return w != nullptr;
}

// Where the group ends in a piece: the index of the ending close character,
// npos when the group goes on.  depth is the nesting level (nested only).
size_t groupEnd(const std::string& piece, char open, char close, bool nested, bool first,
                int* depth) {
    if (!nested)
        return findClose(piece, close, !first);
    for (size_t i = 0; i < piece.size(); i++) {
        if (isSjisPair_(piece.c_str() + i)) {
            i++;
            continue;
        }
        if (piece[i] == close) {
            if (--*depth == 0)
                return i;
        } else if (piece[i] == open) {
            ++*depth;
        }
    }
    return std::string::npos;
}

char* readGroup(char** cursor, char open, char close, const GroupRules& rules, std::string& word,
                std::string& group) {
    nqerrno = NQE_NO_ERR;
    bool haveWord;
    try {
        haveWord = readPiece(cursor, rules, false, word);
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEMORY;
        return nullptr;
    }
    if (!haveWord)
        return nullptr;
    if (word[0] != open)
        return word.data();
    try {
        if (word.size() == 1) {
            if (!readPiece(cursor, rules, false, group)) {
                nqerrno = NQE_CONF_SYNTAX;
                return nullptr;
            }
        } else {
            group.assign(word, 1, std::string::npos);
        }
        int depth = 1;
        size_t end = groupEnd(group, open, close, rules.nested, true, &depth);
        if (end != std::string::npos) {
            if (end + 1 != group.size() && !rules.firstCloseEndsAnyway) {
                nqerrno = NQE_CONF_SYNTAX;
                return nullptr;
            }
            group.resize(end);
            return group.data();
        }
        std::string piece;
        for (;;) {
            if (!readPiece(cursor, rules, true, piece)) {
                nqerrno = NQE_CONF_SYNTAX;
                return nullptr;
            }
            if (!rules.nested && isCloseAlone(piece, close))
                return group.data();
            end = groupEnd(piece, open, close, rules.nested, false, &depth);
            if (end != std::string::npos && end + 1 != piece.size()) {
                nqerrno = NQE_CONF_SYNTAX;
                return nullptr;
            }
            size_t take = end == std::string::npos ? piece.size() : end;
            if (take > 0) {
                if (!rules.keepSpacing)
                    group += ' ';
                group.append(piece, 0, take);
            }
            if (end != std::string::npos)
                return group.data();
        }
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
}

}  // namespace

char* getBracketedWord_(char** cursor, char open, char close) {
    static std::string word, group;
    return readGroup(cursor, open, close, GroupRules{false, false, false, false}, word, group);
}

char* readConfBufLine_(char** cursor, char open, char close) {
    static std::string word, group;
    return readGroup(cursor, open, close, GroupRules{true, true, false, true}, word, group);
}

char* getNestedGroup_(char** cursor, char open, char close) {
    static std::string word, group;
    return readGroup(cursor, open, close, GroupRules{false, false, true, true}, word, group);
}

char* getGroupNoBlanks_(char** cursor, char open, char close) {
    static std::string group;
    nqerrno = NQE_NO_ERR;
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char* p = *cursor;
    while (isBlank(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    try {
        if (*p != open) {
            if (!nextWord(cursor, group))
                return nullptr;
            return group.data();
        }
        group.clear();
        for (p++; *p != close; p++) {
            if (*p == '\0') {
                *cursor = p;
                nqerrno = NQE_CONF_SYNTAX;
                return nullptr;
            }
            if (isSjisPair_(p)) {
                group.append(p, 2);
                p++;
                continue;
            }
            if (!isBlank(static_cast<unsigned char>(*p)))
                group.push_back(*p);
        }
        *cursor = p + 1;
        return group.data();
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
}
