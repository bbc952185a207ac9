// Tests only: setting rows of the daemon's own parameter table, as the
// parameter files would, without reading them.
#pragma once

#include <cstdlib>
#include <cstring>

#include "base/roq/conf/roqparams.h"

namespace testutil {

// Replaces a row of roqParams with a copy of value (null unsets it), freeing
// the old value.
inline void setRoqParam(int row, const char* value) {
    free(roqParams[row].value);
    roqParams[row].value = value ? strdup(value) : nullptr;
}

}  // namespace testutil
