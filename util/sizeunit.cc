// The configured size unit.  Set once from the parameter tables at start-up
// and read by every conversion that is asked for "the configured unit".
#include "util/sizeunit.h"

#include <cctype>
#include <cstring>

#include "util/errors.h"

namespace {
int gSizeUnit = -1;
}  // namespace

int sizeUnit(const char* value) {
    if (gSizeUnit != -1)
        return 0;
    gSizeUnit = 0;
    if (value == nullptr || *value == '\0')
        return 0;
    static const char kLetters[] = "KMGTPEZ";
    const char* letter = strchr(kLetters, toupper(static_cast<unsigned char>(value[0])));
    bool suffixOk = value[1] == '\0' || ((value[1] == 'B' || value[1] == 'b') && value[2] == '\0');
    if (letter == nullptr || value[0] == '\0' || !suffixOk) {
        nqerrno = NQE_BAD_ENV;
        return -1;
    }
    gSizeUnit = static_cast<int>(letter - kLetters) + 1;
    return 0;
}

int getSizeUnit_() {
    return gSizeUnit;
}

void resetSizeUnit_() {
    gSizeUnit = -1;
}
