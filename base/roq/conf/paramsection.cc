// The Parameters section's settings and their defaults.
#include "base/roq/conf/paramsection.h"

float exchIntvl = 15.0f;
