// The section grammar shared by every configuration reader of the daemon.
// The helpers report what they find at LOG_ERR or LOG_WARNING and never
// stop the daemon; the section readers decide what a failed line costs and
// set confCheckResult.  A failed value split or horizontal read leaves the
// key table without values, so a reader can go on with the next line.
#include "base/roq/conf/confsection.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/keytable.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/getconf.h"
#include "util/logger.h"
#include "util/procutil.h"
#include "util/strutil.h"

int confCheckResult = 0;

namespace {

bool wordIs(const char* word, const char* name) {
    return word != nullptr && strcasecmp(word, name) == 0;
}

// The first word of a line, copied (the word reader's buffer is reused).
std::string firstWord(char* line, char** rest) {
    char* cursor = line;
    char* w = readNextWord_(&cursor);
    if (rest)
        *rest = cursor;
    return w ? std::string(w) : std::string();
}

void warnConf() {
    setEnv_("NQX_CONF_WARNING", "y");
}

void freeAllValues(confKey* keys) {
    for (confKey* k = keys; k && k->key; k++) {
        free(k->value);
        k->value = nullptr;
    }
}

int lineOf(const int* lineNum) {
    return lineNum ? *lineNum : 0;
}

// Splits a value line with the given group reader.
int fillColumns(confKey* keys, char* line, char* (*reader)(char**, char, char)) {
    if (keys == nullptr)
        return -1;
    int positioned = 0;
    for (confKey* k = keys; k->key; k++)
        if (k->position != -1)
            positioned++;
    char* cursor = line;
    int n = 0;
    nqerrno = NQE_NO_ERR;
    for (char* word; line && (word = reader(&cursor, '(', ')')) != nullptr; n++) {
        confKey* target = nullptr;
        for (confKey* k = keys; k->key && !target; k++)
            if (k->position == n)
                target = k;
        if (target == nullptr) {  // a word too many
            freeAllValues(keys);
            return -1;
        }
        char* copy = putstr_(strcmp(word, "-") == 0 ? "" : word);
        if (copy == nullptr) {
            nqerrno = NQE_NO_MEM;
            freeAllValues(keys);
            return -1;
        }
        free(target->value);
        target->value = copy;
    }
    // A group that never closes is a bad word, not the end of the line.
    if (nqerrno != NQE_NO_ERR || n != positioned) {
        freeAllValues(keys);
        return -1;
    }
    return 0;
}

// The value of a horizontal line: the rest after "=" and its spaces; a
// value that opens with "(" runs to the last ")" of the line, or to the end.
std::string horizontalValue(const char* afterEq) {
    if (*afterEq != '(')
        return afterEq;
    const char* inner = afterEq + 1;
    const char* close = mbStrrchr_(inner, ')');
    return close ? std::string(inner, close) : std::string(inner);
}

void skipSection(const char* reader, char* (*next)(void*, int*), void* source, int* lineNum,
                 const char* fname, const char* section) {
    for (char* line; (line = next(source, lineNum)) != nullptr;) {
        char* rest = nullptr;
        if (!wordIs(firstWord(line, &rest).c_str(), "end"))
            continue;
        char* name = readNextWord_(&rest);
        if (name == nullptr)
            nq_logmsg(LOG_ERR, "%s(%d): Section ended without section name, ignored", fname,
                      lineOf(lineNum));
        else if (strcasecmp(name, section ? section : "") != 0)
            nq_logmsg(LOG_ERR, "%s(%d): Section %s ended with wrong section name: %s, ignored",
                      fname, lineOf(lineNum), section, name);
        return;
    }
    nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, lineOf(lineNum),
              section);
}

char* nextFileLine(void* fp, int* lineNum) {
    return readNonBlankLine_(static_cast<FILE*>(fp), lineNum, 1);
}

char* nextImageLine(void* image, int* lineNum) {
    int n = 0;
    char* line = readNextLine_conf(static_cast<confImage*>(image), &n, 1);
    if (line && lineNum)
        *lineNum = n;
    return line;
}

}  // namespace

int matchKeywordLine(confKey* keys, char* line, int allRequired) {
    if (keys == nullptr)
        return 0;
    for (confKey* k = keys; k->key; k++)
        k->position = -1;
    char* cursor = line;
    int n = 0;
    for (char* word; line && (word = readNextWord_(&cursor)) != nullptr; n++) {
        int i = keyIndex(keys, word);
        if (i < 0 || keys[i].position != -1)
            return 0;
        keys[i].position = n;
    }
    if (allRequired)
        for (confKey* k = keys; k->key; k++)
            if (k->position == -1)
                return 0;
    return 1;
}

int fillColumnValues(confKey* keys, char* line) {
    freeAllValues(keys);
    return fillColumns(keys, line, getBracketedWord_);
}

int fillColumnValuesRaw(confKey* keys, char* line) {
    for (confKey* k = keys; k && k->key; k++)
        k->value = nullptr;
    return fillColumns(keys, line, readConfBufLine_);
}

int setKeyValue(confKey* keys, const char* keyword, const char* value) {
    int i = keyIndex(keys, keyword);
    if (i < 0)
        return -1;
    char* copy = putstr_(value && strcmp(value, "-") == 0 ? "" : value);
    if (copy == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    free(keys[i].value);
    keys[i].value = copy;
    return 0;
}

int keyIndex(confKey* keys, const char* keyword) {
    if (keys == nullptr || keyword == nullptr)
        return -1;
    for (int i = 0; keys[i].key; i++)
        if (strcasecmp(keys[i].key, keyword) == 0)
            return i;
    return -1;
}

int readHvalues(confKey* keys, char* line, FILE* fp, const char* fname, int* lineNum, int required,
                const char* section) {
    static const char* const kFn = "readHvalues";
    while (line != nullptr) {
        std::string key = firstWord(line, nullptr);
        if (char* eq = mbStrchr_(key.c_str(), '='))
            key.resize(static_cast<size_t>(eq - key.c_str()));
        char* eq = mbStrchr_(line, '=');
        if (eq == nullptr) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): missing '=' after keyword %s, section %s ignoring the line", kFn,
                      fname, lineOf(lineNum), key.c_str(), section);
            warnConf();
        } else {
            const char* v = eq + 1;
            while (*v == ' ')
                v++;
            if (*v == '\0') {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): null value after keyword %s, section %s ignoring the line",
                          kFn, fname, lineOf(lineNum), key.c_str(), section);
                warnConf();
            } else if (setKeyValue(keys, key.c_str(), horizontalValue(v).c_str()) != 0) {
                nq_logmsg(LOG_ERR, "%s: %s(%d): bad keyword %s in section %s, ignoring the line",
                          kFn, fname, lineOf(lineNum), key.c_str(), section);
                warnConf();
            }
        }
        line = readNonBlankLine_(fp, lineNum, 1);
        if (line == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fname,
                      lineOf(lineNum), section);
            freeAllValues(keys);
            return -1;
        }
        if (atSectionEnd(line, fname, lineNum, section))
            break;
    }
    if (line == nullptr)
        return -1;
    if (required && keys && keys->key) {
        bool missing = false;
        for (confKey* k = keys; k->key; k++) {
            if (k->value != nullptr)
                continue;
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): required keyword %s is missing in section %s, ignoring the "
                      "section",
                      kFn, fname, lineOf(lineNum), k->key, section);
            missing = true;
        }
        if (missing) {
            freeAllValues(keys);
            return -1;
        }
    }
    return 0;
}

int atSectionEnd(char* line, const char* fname, int* lineNum, const char* section) {
    char* rest = nullptr;
    if (line == nullptr || !wordIs(firstWord(line, &rest).c_str(), "end"))
        return 0;
    char* name = readNextWord_(&rest);
    if (name == nullptr) {
        nq_logmsg(LOG_ERR,
                  "%s(%d): section %s ended without section name. Section should end with 'End "
                  "%s'. Missing section name ignored, creating %s",
                  fname, lineOf(lineNum), section, section, section);
        warnConf();
    } else if (strcasecmp(name, section ? section : "") != 0) {
        nq_logmsg(LOG_ERR,
                  "%s(%d): section %s ended with wrong section name, %s. Section should end with "
                  "'End %s'. Incorrect section name ignored, creating %s.",
                  fname, lineOf(lineNum), section, name, section, section);
        warnConf();
    }
    return 1;
}

void doSkipSection(FILE* fp, int* lineNum, const char* fname, const char* section) {
    skipSection("doSkipSection", nextFileLine, fp, lineNum, fname, section);
}

void doSkipSection_conf(confImage* image, int* lineNum, const char* fname, const char* section) {
    skipSection("doSkipSection_conf", nextImageLine, image, lineNum, fname, section);
}

char* getBeginLineFilterInclude(FILE* fp, int* lineNum, int* sectionSeen, const char* fname,
                                int* inInclude, int* includeRefused) {
    static const char* const kFn = "getBeginLineFilterInclude()";
    for (char* line; (line = readNonBlankLine_(fp, lineNum, 0)) != nullptr;) {
        if (wordIs(firstWord(line, nullptr).c_str(), "#include")) {
            if (inInclude && *inInclude == 1) {
                nq_logmsg(LOG_ERR,
                          "%s: %s around line %d: Cannot use #include syntax in a file that is "
                          "already included in configuration. #include line ignored.",
                          kFn, fname, lineOf(lineNum));
            } else if (sectionSeen && *sectionSeen == 1) {
                nq_logmsg(LOG_ERR,
                          "%s: %s around line %d: All configuration #include lines must come "
                          "before any sections in the configuration file. #include line ignored.",
                          kFn, fname, lineOf(lineNum));
            } else {
                return line;
            }
            if (includeRefused)
                *includeRefused = 1;
            continue;
        }
        char* joined = joinContLines_(line, fp, lineNum);
        char* rest = nullptr;
        if (joined && wordIs(firstWord(joined, &rest).c_str(), "begin")) {
            if (sectionSeen)
                *sectionSeen = 1;
            return rest;
        }
    }
    return nullptr;
}

char* nextBeginLine(FILE* fp, int* lineNum) {
    for (char* line; (line = readNonBlankLine_(fp, lineNum, 1)) != nullptr;) {
        char* rest = nullptr;
        if (wordIs(firstWord(line, &rest).c_str(), "begin"))
            return rest;
    }
    return nullptr;
}

char* getBeginLineWarning(FILE* fp, int* lineNum, const char* fname) {
    for (char* line; (line = readNonBlankLine_(fp, lineNum, 1)) != nullptr;) {
        char* rest = nullptr;
        std::string word = firstWord(line, &rest);
        if (wordIs(word.c_str(), "begin"))
            return rest;
        if (word.empty() || word[0] != '#')
            nq_logmsg(LOG_WARNING, "%s: line %d at file %s: section begin expected, ignore line.",
                      "getBeginLineWarning", lineOf(lineNum), fname);
    }
    return nullptr;
}

char* nextBeginLine_conf(confImage* image, int* lineNum) {
    for (char* line; (line = nextImageLine(image, lineNum)) != nullptr;) {
        char* rest = nullptr;
        std::string word = firstWord(line, &rest);
        if (wordIs(word.c_str(), "begin"))
            return rest;
        nq_logmsg(LOG_ERR, "Line %d file %s <%s%s> is incorrect, expect 'Begin' keyword, ignored.",
                  lineOf(lineNum), confImagePath_conf(image), word.c_str(), rest ? rest : "");
    }
    return nullptr;
}

int findUnclosedSection(FILE* fp, int* lineNum, char** name) {
    std::string pending;
    bool isPending = false;
    bool stopped = false;
    for (char* line; !stopped && (line = readNonBlankLine_(fp, lineNum, 1)) != nullptr;) {
        char* rest = nullptr;
        std::string word = firstWord(line, &rest);
        if (wordIs(word.c_str(), "begin")) {
            if (isPending) {
                stopped = true;
                continue;
            }
            if (char* n = readNextWord_(&rest)) {
                pending = n;
                isPending = true;
            }
        } else if (wordIs(word.c_str(), "end")) {
            char* n = readNextWord_(&rest);
            if (n == nullptr)
                continue;
            if (!isPending) {
                pending = n;
                isPending = true;
                stopped = true;
            } else if (strcasecmp(n, pending.c_str()) != 0) {
                stopped = true;
            } else {
                isPending = false;
            }
        }
    }
    if (!isPending)
        return 1;
    if (name)
        *name = putstr_(pending.c_str());
    return 0;
}

int nameInList(char** names, const char* name, int count) {
    if (names == nullptr || name == nullptr)
        return 0;
    for (int i = 0; i < count; i++)
        if (names[i] && strcmp(names[i], name) == 0)
            return 1;
    return 0;
}
