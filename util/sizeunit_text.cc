// Sizes written with a unit letter ("512M", "1.5GB"), and their rewriting
// into the unit for limits inside resource-requirement texts, so that a
// requirement written by a user in any unit reaches the daemons in the unit
// the site configured.  The rewritten texts grow as needed; a requirement
// of any length is rewritten whole.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/confread.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/sizeunit.h"
#include "util/strutil.h"

namespace {

const char kUnitLetters[] = "KMGTPEZ";

// The configured unit, or dflt when none is set.
int configuredOr(int dflt) {
    int unit = getSizeUnit_();
    return unit > 0 ? unit : dflt;
}

bool isWholeInteger(const std::string& word) {
    size_t i = (word[0] == '-' || word[0] == '+') ? 1 : 0;
    if (i == word.size())
        return false;
    for (; i < word.size(); i++) {
        if (!isdigit(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

// The unit a requirement's value is rewritten into.
int resreqTargetUnit(int tmpFlag) {
    if (tmpFlag) {
        const char* tmpUnit = nqParamValue(NQP_NQX_ENABLE_TMP_UNIT);
        if (tmpUnit == nullptr || strcasecmp(tmpUnit, "Y") != 0)
            return 2;
    }
    return configuredOr(2);
}

bool isWordChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0;
}

// 1 with the tmp flag, 0 without, -1 for a word that introduces no size.
int sizeKeyword(const std::string& word) {
    static const char* const tmpWords[] = {"tmp", "maxtmp"};
    static const char* const memWords[] = {"mem", "maxmem", "swp", "swap", "maxswp"};
    for (const char* w : tmpWords) {
        if (word == w)
            return 1;
    }
    for (const char* w : memWords) {
        if (word == w)
            return 0;
    }
    return -1;
}

// Appends the rewritten value; false when memory ran out.
bool appendValue(std::string* out, const std::string& value, int tmpFlag) {
    if (value.empty())
        return true;
    char* converted = convCustomizedUnitString4Resreq(value.c_str(), tmpFlag);
    if (converted == nullptr)
        return false;
    out->append(converted);
    free(converted);
    return true;
}

// The rewritten requirement; false when memory ran out.
bool rewriteResreq(const char* text, std::string* out) {
    const char* p = text;
    while (*p != '\0') {
        if (!isWordChar(*p)) {
            out->push_back(*p++);
            continue;
        }
        const char* start = p;
        while (isWordChar(*p))
            p++;
        std::string word(start, p);
        out->append(word);
        int tmpFlag = sizeKeyword(word);
        if (tmpFlag < 0)
            continue;
        bool paren = false;
        while (*p != '\0' && strchr(" !(<=>", *p) != nullptr) {
            paren = paren || *p == '(';
            out->push_back(*p++);
        }
        const char* vstart = p;
        if (paren) {
            while (*p != '\0' && *p != ')')
                p++;
        } else {
            while (isdigit(static_cast<unsigned char>(*p)) || *p == '.')
                p++;
            while (isalpha(static_cast<unsigned char>(*p)))
                p++;
        }
        if (!appendValue(out, std::string(vstart, p), tmpFlag))
            return false;
    }
    return true;
}

}  // namespace

int parseUnitValue_(const char* text, int target, double* out) {
    if (text == nullptr || out == nullptr || target < 0 || target > SIZE_UNIT_MAX)
        return -1;
    size_t len = strlen(text);
    if (len < 2)
        return -1;
    size_t letterAt = text[len - 1] == 'B' ? len - 2 : len - 1;
    const char* letter = text[letterAt] != '\0' ? strchr(kUnitLetters, text[letterAt]) : nullptr;
    if (letter == nullptr)
        return -1;
    std::string number(text, letterAt);
    if (!isFloatString_(number.c_str()))
        return -1;
    double value = strtod(number.c_str(), nullptr);
    if (!(value >= 0))
        return -1;
    int from = static_cast<int>(letter - kUnitLetters) + 1;
    *out = convertUnitValueDouble_(value, from, target);
    return 0;
}

int parseUnitValueInt_(const char* text, int target) {
    double value = 0;
    if (parseUnitValue_(text, target < 0 ? configuredOr(1) : target, &value) != 0)
        return -1;
    value = std::ceil(value);
    if (!(value >= 0 && value <= 2147483646.0))
        return -1;
    return static_cast<int>(value);
}

double parseUnitValueDouble_(const char* text, int target) {
    double value = 0;
    if (parseUnitValue_(text, target < 0 ? configuredOr(2) : target, &value) != 0)
        return -1;
    return value;
}

char* convCustomizedUnitString4Resreq(const char* value, int tmpFlag) {
    static const char fname[] = "convCustomizedUnitString4Resreq";
    if (value == nullptr)
        value = "";
    try {
        std::string out;
        std::string copy(value);
        char* cursor = &copy[0];
        int target = resreqTargetUnit(tmpFlag);
        for (;;) {
            while (*cursor != '\0' && isspace(static_cast<unsigned char>(*cursor)))
                out.push_back(*cursor++);
            char* word = readNextWord_(&cursor);
            if (word == nullptr)
                break;
            std::string w(word);
            double size = 0;
            if (!isWholeInteger(w) && parseUnitValue_(w.c_str(), target, &size) == 0) {
                char number[512];
                snprintf(number, sizeof number, "%.2f", size);
                out.append(number);
            } else {
                out.append(w);
            }
        }
        char* result = strdup(out.c_str());
        if (result == nullptr)
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        return result;
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        return nullptr;
    }
}

void convertCusValInResreq(char** text) {
    static const char fname[] = "convertCusValInResreq";
    if (text == nullptr || *text == nullptr)
        return;
    if (logClass & LC_RESREQ)
        nq_logmsg(LOG_DEBUG2, "%s: resource requirement before <%s>", fname, *text);
    std::string out;
    try {
        if (!rewriteResreq(*text, &out))
            return;
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        return;
    }
    size_t need = out.size() + 1;
    if (need > strlen(*text) + 1) {
        char* bigger = static_cast<char*>(realloc(*text, need));
        if (bigger == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "realloc");
            return;
        }
        *text = bigger;
    }
    memcpy(*text, out.c_str(), need);
    if (logClass & LC_RESREQ)
        nq_logmsg(LOG_DEBUG2, "%s: resource requirement after <%s>", fname, *text);
}
