// The configured size unit and the conversions between size units.  The
// unit is set once from the parameter tables at start-up and read by every
// conversion that is asked for "the configured unit".  Integer
// up-conversions saturate rather than wrap: a size that no longer fits is
// reported as the largest one.
#include "util/sizeunit.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/errors.h"
#include "util/logger.h"

namespace {

int gSizeUnit = -1;

const char kUnitLetters[] = "KMGTPEZ";

// One division by 1024: rounded to the nearest for small values, cut for
// larger ones, where the lost fraction no longer matters.
uint64_t divide1024(uint64_t value) {
    return value <= 0xFFFFF ? (value + 512) / 1024 : value / 1024;
}

template <typename T>
T convertFloating(T value, int from, int to) {
    for (int d = to - from; d > 0; d--) {
        value /= 1024;
        if (value == 0)
            return 0;
    }
    for (int d = to - from; d < 0; d++)
        value *= 1024;
    return value;
}

// The common walk of the display conversions.
template <typename T>
void displayWalk(T* value, int* unit) {
    while (*value >= 1024 && *unit < SIZE_UNIT_MAX) {
        *value /= 1024;
        (*unit)++;
    }
}

}  // namespace

int sizeUnit(const char* value) {
    if (gSizeUnit != -1)
        return 0;
    gSizeUnit = 0;
    if (value == nullptr || *value == '\0')
        return 0;
    const char* letter = strchr(kUnitLetters, toupper(static_cast<unsigned char>(value[0])));
    bool suffixOk = value[1] == '\0' || ((value[1] == 'B' || value[1] == 'b') && value[2] == '\0');
    if (letter == nullptr || !suffixOk) {
        nqerrno = NQE_BAD_ENV;
        return -1;
    }
    gSizeUnit = static_cast<int>(letter - kUnitLetters) + 1;
    return 0;
}

int getSizeUnit_() {
    return gSizeUnit;
}

void resetSizeUnit_() {
    gSizeUnit = -1;
}

uint64_t convertUnitValue_(uint64_t value, int from, int to) {
    if (value == 0 || from == to)
        return value;
    for (int d = to - from; d > 0; d--) {
        bool last = value < 1024;
        value = divide1024(value);
        if (last)
            break;
    }
    for (int d = to - from; d < 0; d++) {
        if (value > (SIZE_UNIT_NO_FIT >> 10))
            return SIZE_UNIT_NO_FIT;
        value <<= 10;
    }
    return value;
}

float convertUnitValueFloat_(float value, int from, int to) {
    return convertFloating(value, from, to);
}

double convertUnitValueDouble_(double value, int from, int to) {
    return convertFloating(value, from, to);
}

int64_t scaleDownBy1024_(int64_t value, int steps) {
    if (value <= 0 || steps <= 0)
        return value;
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < steps && v != 0; i++)
        v = divide1024(v);
    return static_cast<int64_t>(v);
}

uint64_t convUnifiedUnit2Bytes(uint64_t value, int steps, uint64_t limit, const char* name) {
    if (value == 0 || value == limit || steps == 0 || steps == -1)
        return value;
    for (int i = 0; i < steps; i++) {
        // A product past 64 bits is past any limit too.
        if (value > UINT64_MAX / 1024 || value * 1024 >= limit) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG,
                          "%s: actual value becomes too big, INFINITY will be used instead",
                          name != nullptr ? name : "convUnifiedUnit2Bytes");
            return limit;
        }
        value *= 1024;
    }
    return value;
}

int scaleToDisplayInt_(int value, int unit, int* outValue, int* outUnit) {
    while (value > 1023 && unit < SIZE_UNIT_MAX) {
        value = static_cast<int>(divide1024(static_cast<uint64_t>(value)));
        unit++;
    }
    if (outValue != nullptr)
        *outValue = value;
    if (outUnit != nullptr)
        *outUnit = unit;
    return 0;
}

int toDisplayUnit64_(int64_t value, int unit, float* outValue, int* outUnit) {
    double v = static_cast<double>(value);
    if (value >= 0) {
        displayWalk(&v, &unit);
        // One decimal, cut: 1.59 MB shows as 1.5 MB, never as more than it is.
        v = std::floor(v * 10) / 10;
    }
    if (outValue != nullptr)
        *outValue = static_cast<float>(v);
    if (outUnit != nullptr)
        *outUnit = unit;
    return 0;
}

int toDisplayUnit_(int value, int unit, float* outValue, int* outUnit) {
    return toDisplayUnit64_(value, unit, outValue, outUnit);
}

int toDisplayUnitFloat_(float value, int unit, float* outValue, int* outUnit) {
    if (value >= 0)
        displayWalk(&value, &unit);
    if (outValue != nullptr)
        *outValue = value;
    if (outUnit != nullptr)
        *outUnit = unit;
    return 0;
}

const char* formatSizeText_(int64_t value, int unit) {
    static char text[64];
    float shown = 0;
    int shownUnit = unit;
    toDisplayUnit64_(value, unit, &shown, &shownUnit);
    if (shownUnit >= 1 && shownUnit <= SIZE_UNIT_MAX)
        snprintf(text, sizeof text, "%-g %cB", static_cast<double>(shown),
                 kUnitLetters[shownUnit - 1]);
    else
        snprintf(text, sizeof text, "%-g B", static_cast<double>(shown));
    return text;
}
