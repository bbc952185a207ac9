// Number syntax checks and checked conversions.  Configuration values and
// client texts reach these, so every conversion must consume the whole text
// and a range error is refused rather than clipped.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/strutil.h"

namespace {

const double kFloatMax = 3.4028234663852886e38;

// The whole text as a double; false for null, empty, trailing text or a
// range error.
bool wholeDouble(const char* text, double* out) {
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno == ERANGE || end == text || *end != '\0')
        return false;
    *out = v;
    return true;
}

bool inFloatRange(double v) {
    return v > -kFloatMax && v <= kFloatMax;
}

// The whole text as an int, under isIntString_'s rule.
bool wholeInt(const char* text, int* out) {
    if (!isIntString_(text))
        return false;
    *out = static_cast<int>(strtol(text, nullptr, 10));
    return true;
}

}  // namespace

int isFloatString_(const char* text) {
    double v;
    return wholeDouble(text, &v) && inFloatRange(v) ? 1 : 0;
}

int isDigitString_(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    for (const char* p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return 0;
    return 1;
}

int isDecimalString_(const char* text) {
    if (text == nullptr)
        return 0;
    int dots = 0;
    for (const char* p = text; *p; p++) {
        if (*p == '.') {
            if (++dots > 1)
                return 0;
        } else if (*p < '0' || *p > '9') {
            return 0;
        }
    }
    return 1;
}

int isIntString_(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || end == text)
        return 0;
    if (v > INT_MAX || v < -2147483646LL)
        return 0;
    return 1;
}

int isInt64String_(const char* text) {
    if (!isDigitString_(text))
        return 0;
    errno = 0;
    strtoll(text, nullptr, 10);
    return errno == ERANGE ? 0 : 1;
}

long long atoi64Checked_(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < -9223372036854775806LL)
        return 0;
    return v;
}

int getIntInRange_(const char* text, int upper, int lower) {
    int v;
    if (wholeInt(text, &v) && v > lower && v < upper)
        return v;
    return INT_MAX;
}

float getFloatInRange_(const char* text, float upper, float lower) {
    double v;
    if (wholeDouble(text, &v) && inFloatRange(v) && v > lower && v < upper)
        return static_cast<float>(v);
    return 2147483648.0f;
}

void parseIntRange_(const char* text, short* first, short* second) {
    if (text == nullptr || first == nullptr || second == nullptr || strlen(text) > 511)
        return;
    const char* hyphen = strchr(text, '-');
    if (hyphen == nullptr)
        return;
    std::string a(text, static_cast<size_t>(hyphen - text));
    int x, y;
    if (!wholeInt(a.c_str(), &x) || !wholeInt(hyphen + 1, &y))
        return;
    if (x < SHRT_MIN || x > SHRT_MAX || y < SHRT_MIN || y > SHRT_MAX)
        return;
    *first = static_cast<short>(x);
    *second = static_cast<short>(y);
}

char* getNextKeyToken_(char** cursor) {
    static char token[512];
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char* p = *cursor;
    if (*p == ' ' || *p == ':' || *p == '=')
        p++;
    if (*p == '\0')
        return nullptr;
    char* end = p;
    while (*end && *end != ':' && *end != '=')
        end += isSjisPair_(end) ? 2 : 1;
    size_t len = static_cast<size_t>(end - p);
    if (len > sizeof token - 1)
        return nullptr;
    memcpy(token, p, len);
    token[len] = '\0';
    *cursor = end;
    return token;
}

int getIntPairToken_(char** cursor, int* first, int* second) {
    *first = INT_MAX;
    *second = INT_MAX;
    char* token = getNextKeyToken_(cursor);
    if (token == nullptr || *token == '\0')
        return 0;
    char* sep = strpbrk(token, ",/");
    if (sep == nullptr)
        return wholeInt(token, first) ? 0 : -1;
    char kind = *sep;
    *sep = '\0';
    const char* a = token;
    const char* b = sep + 1;
    if (*a == '\0' && *b == '\0')
        return -1;
    // The slash form needs both numbers; the comma form may leave one out.
    if (kind == '/' && (*a == '\0' || *b == '\0'))
        return -1;
    if (*a && !wholeInt(a, first))
        return -1;
    if (*b && !wholeInt(b, second))
        return -1;
    return 0;
}

float parseNonNegFloat_(const char* text) {
    double v;
    if (!wholeDouble(text, &v) || !inFloatRange(v) || v < 0)
        return 0;
    return static_cast<float>(v);
}

double parseNonNegDouble_(const char* text) {
    double v;
    if (!wholeDouble(text, &v) || !inFloatRange(v) || v < 0)
        return 0;
    return v;
}
